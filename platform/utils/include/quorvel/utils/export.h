// QUORVEL_EXPORT marks the declarations that make up the libraries' public
// interface. The libraries are built with hidden symbol visibility, so
// everything not marked stays inside the library that defines it.
#pragma once

#define QUORVEL_EXPORT __attribute__((visibility("default")))
