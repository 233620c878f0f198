// Access to files embedded into the binary at build time (see cmake/embed.cmake).
#pragma once
#include <cstddef>
#include <string_view>

#define VELNA_DECLARE_EMBEDDED(symbol)              \
  extern "C" const unsigned char symbol[];          \
  extern const std::size_t symbol##_size;           \
  inline std::string_view symbol##_text() {         \
    return {reinterpret_cast<const char*>(symbol), symbol##_size}; \
  }
