// write_wav FILE SECONDS [FREQUENCY]: a 16-bit mono 8 kHz sine WAV for the shell tests.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/wav_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_wav FILE SECONDS [FREQUENCY]\n");
    return 2;
  }
  try {
    const double frequency = argc > 3 ? std::atof(argv[3]) : 440.0;
    storloom::testing::write_bytes(argv[1],
                                   storloom::testing::sine_wav({}, std::atof(argv[2]), frequency));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "write_wav: %s\n", error.what());
    return 1;
  }
  return 0;
}
