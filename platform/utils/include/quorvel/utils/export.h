// QUORVEL_EXPORT marks the declarations that make up the libraries' public
// interface. The libraries are built with hidden symbol visibility, so
// everything not marked stays inside the library that defines it.
#pragma once

#define QUORVEL_EXPORT __attribute__((visibility("default")))
// QUORVEL_INTERNAL marks the private members of an exported class that only
// the library itself calls, so that they stay inside it too. Never on an
// inline member: the program would then need a symbol the library hides.
#define QUORVEL_INTERNAL __attribute__((visibility("hidden")))
