// Writes a few tiny encoded images (PNG, JPEG, BMP, PPM) into the folder named on the
// command line: the starting corpus of fuzz_decode_enhance.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  cv::RNG rng(7);
  struct Seed {
    int rows, cols;
    bool noisy;
  };
  // Smaller than a patch, between a patch and a noise patch, odd sides, and the largest kept.
  const Seed seeds[] = {{1, 1, false}, {9, 12, true}, {12, 15, true}, {17, 23, true},
                        {32, 32, false}, {48, 48, true}, {64, 64, true}, {33, 47, true}};
  const char* extensions[] = {".png", ".jpg", ".bmp", ".ppm"};
  int written = 0;
  int index = 0;
  for (const Seed& seed : seeds) {
    cv::Mat image(seed.rows, seed.cols, CV_8UC3);
    for (int r = 0; r < seed.rows; ++r) {
      for (int c = 0; c < seed.cols; ++c) {
        const int base = (r * 255) / std::max(seed.rows, 1);
        const int noise = seed.noisy ? rng.uniform(-20, 21) : 0;
        image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(base + noise),
                                              cv::saturate_cast<uchar>(c * 5 + noise),
                                              cv::saturate_cast<uchar>(128 - noise));
      }
    }
    for (const char* extension : extensions) {
      std::vector<uchar> bytes;
      if (!cv::imencode(extension, image, bytes)) continue;
      const std::string path = folder + "/seed_" + std::to_string(index++) + extension;
      FILE* file = std::fopen(path.c_str(), "wb");
      if (file == nullptr) {
        std::perror(path.c_str());
        return 1;
      }
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
      ++written;
    }
  }
  std::printf("%d seed images written to %s\n", written, folder.c_str());
  return 0;
}
