// write_frames FILE CHANNELS RATE SAMPLE...: a 16-bit WAV of exactly these interleaved samples
// (-1.0 to 1.0), for shell tests that check peak bytes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "support/wav_writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: write_frames FILE CHANNELS RATE SAMPLE...\n");
    return 2;
  }
  try {
    storloom::testing::WavFormat format;
    format.channels = static_cast<std::uint16_t>(std::atoi(argv[2]));
    format.sample_rate = static_cast<std::uint32_t>(std::atol(argv[3]));
    std::vector<double> samples;
    for (int i = 4; i < argc; ++i) samples.push_back(std::atof(argv[i]));
    storloom::testing::write_bytes(argv[1], storloom::testing::wav_of_samples(format, samples));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "write_frames: %s\n", error.what());
    return 1;
  }
  return 0;
}
