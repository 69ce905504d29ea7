# NEWS.md as a Debian changelog: one entry per "## VERSION [(YYYY-MM-DD)]"
# section, newest first as NEWS.md has them. Each paragraph and each "- "
# item becomes a "  * " change, nested items and continuation lines are
# indented under it, and "### Heading" becomes "  [ Heading ]". A release
# without a date (not released yet) carries the date of the package's build.
# Usage: awk -v package=NAME -v maintainer="NAME <MAIL>" -v date="RFC 2822 DATE" -f THIS NEWS.md
function close_entry() {
  if (version != "") printf "\n -- %s  %s\n\n", maintainer, entry_date
}
/^## / {
  close_entry()
  version = $2
  entry_date = date
  if (match($3, /^\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/)) {
    command = "LC_ALL=C date -u -R -d " substr($3, 2, 10)
    command | getline entry_date
    close(command)
  }
  printf "%s (%s) unstable; urgency=medium\n\n", package, version
  in_paragraph = 0
  next
}
version == "" { next }  # the introduction before the first release
/^### / {
  printf "  [ %s ]\n", substr($0, 5)
  in_paragraph = 0
  next
}
/^[ \t]*$/ { in_paragraph = 0; next }
/^- / { printf "  * %s\n", substr($0, 3); in_paragraph = 1; nested = 0; next }
/^  +- / { sub(/^ +/, ""); printf "    %s\n", $0; in_paragraph = 1; nested = 1; next }
{
  sub(/^ +/, "")
  if (!in_paragraph) nested = 0
  printf (!in_paragraph ? "  * %s\n" : nested ? "      %s\n" : "    %s\n"), $0
  in_paragraph = 1
}
END { close_entry() }
