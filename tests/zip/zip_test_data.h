// File contents for the archive tests: incompressible bytes from a seed, and text that
// compresses as program output does.
#ifndef NUVIX_ZIP_TEST_DATA_H
#define NUVIX_ZIP_TEST_DATA_H

#include <stddef.h>

#include <random>
#include <string>

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(gen() & 0xFF);
  return s;
}

inline std::string text_bytes(size_t n) {
  std::string s;
  for (int line = 0; s.size() < n; line++) s += "line " + std::to_string(line) + " of the output\n";
  s.resize(n);
  return s;
}

#endif
