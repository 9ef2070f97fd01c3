#pragma once
// Shared by the tests that replay client bytes into the server engine: fixtures on disk and the ways of cutting
// an input into pieces, since any split must give the same events and output.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http2/connection_engine.h"

namespace corvane::testing {

// A file from tests/unit/http2/fixtures, read whole.
inline std::string ReadH2Fixture(const std::string& name) {
#ifdef CORVANE_SOURCE_DIR
  const std::filesystem::path dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/unit/http2/fixtures";
#else
  const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "fixtures";
#endif
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_TRUE(in) << (dir / name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Cut positions: none, after every octet, and every 7, 9 and 100 octets.
inline std::vector<std::vector<std::size_t>> SomeSplits(std::size_t n) {
  std::vector<std::vector<std::size_t>> out{{}};
  std::vector<std::size_t> each;
  for (std::size_t c = 1; c < n; ++c) each.push_back(c);
  out.push_back(each);
  for (std::size_t step : {7, 9, 100}) {
    std::vector<std::size_t> v;
    for (std::size_t c = step; c < n; c += step) v.push_back(c);
    out.push_back(v);
  }
  return out;
}

// SomeSplits and, besides, every way of cutting the input in two.
inline std::vector<std::vector<std::size_t>> EverySplit(std::size_t n) {
  auto out = SomeSplits(n);
  for (std::size_t c = 1; c < n; ++c) out.push_back({c});
  return out;
}

// Feeds `input` in pieces ending at `cuts` (ascending), draining nothing in between.
inline void FeedInPieces(TkfxHTTP2_ServerEngine& e, std::string_view input, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    e.Feed(input.substr(at, c - at));
    at = c;
  }
  e.Feed(input.substr(at));
}

// "3 cuts from 7" or "one cut at 5": enough to find a failing split again.
inline std::string DescribeCuts(const std::vector<std::size_t>& cuts) {
  if (cuts.empty()) return "whole";
  if (cuts.size() == 1) return "one cut at " + std::to_string(cuts[0]);
  return std::to_string(cuts.size()) + " cuts from " + std::to_string(cuts[0]);
}

}  // namespace corvane::testing
