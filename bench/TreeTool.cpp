// lumivane_bench_tree DIR [--files N] [--mb M] [--today-files K] [--today-mb T] [--seed S]:
// writes a generated transcript tree below DIR (a projects directory), dated relative to now.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "TreeGenerator.h"
#include "support/Clock.h"

// Starts from a default tree shape, lets options overwrite single fields, then generates the tree
// and prints the totals summed from the returned file list. Arguments are all parsed before
// anything is written, so a bad one exits with 2 and leaves the disk untouched; a failure while
// generating exits with 1.
int main(int argc, char** argv) {
  using lumivane::bench::TreeShape;
  constexpr std::uint64_t MB = std::uint64_t{1} << 20;
  TreeShape shape;
  shape.files = 2000;
  shape.bytes = 200 * MB;
  // Today's share is part of the totals above: by default 1900 files and 180 MB are left for
  // earlier days.
  shape.todayFiles = 100;
  shape.todayBytes = 20 * MB;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Captures i by reference, so taking the value also moves the loop past it.
    auto number = [&]() -> std::uint64_t {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
      std::string text = argv[++i];
      std::size_t used = 0;
      auto value = std::stoull(text, &used);
      // stoull stops at the first non-digit: "12x" gives used 2 against a size of 3 and is
      // refused.
      if (used != text.size()) throw std::invalid_argument(std::string(arg) + ": not a number: " + text);
      return value;
    };
    try {
      if (arg == "--files")
        shape.files = number();
      else if (arg == "--mb")
        shape.bytes = number() * MB;
      else if (arg == "--today-files")
        shape.todayFiles = number();
      else if (arg == "--today-mb")
        shape.todayBytes = number() * MB;
      else if (arg == "--seed")
        shape.seed = number();
      else if (!arg.starts_with("--") && dir.empty())
        dir = arg;
      else
        throw std::invalid_argument("unknown argument " + std::string(arg));
    } catch (const std::exception& e) {
      std::cerr << "lumivane_bench_tree: " << e.what() << '\n';
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: lumivane_bench_tree DIR [--files N] [--mb M] [--today-files K] [--today-mb T] [--seed S]\n";
    return 2;
  }
  try {
    auto files = lumivane::bench::generateTree(dir, shape, lumivane::SystemClock::instance().nowMs());
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.size;
    // Integer division rounds down, so a tree under 1 MB prints 0 MB.
    std::cout << files.size() << " files, " << bytes / MB << " MB\n";
  } catch (const std::exception& e) {
    std::cerr << "lumivane_bench_tree: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
