// Differential check: the reader and python3's json module must agree on
// which texts of the fuzz corpus are well-formed JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

namespace fs = std::filesystem;

TEST(JsonWellFormed, AgreesWithPythonOverTheFuzzCorpus) {
  // daemon/tests/data -> daemon/fuzz/corpus/json_reader_fuzz
  const fs::path daemon = test::data_path("").parent_path().parent_path().parent_path();
  const fs::path corpus = daemon / "fuzz" / "corpus" / "json_reader_fuzz";
  const fs::path script = test::data_path("json/wellformed.py");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);

  std::string cmd = "python3 '" + script.string() + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "python3 failed: " << out;

  std::size_t agreed_good = 0, agreed_bad = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_GE(out.size(), 2 * i + 1);
    const bool python_ok = out[2 * i] == '1';
    const auto err = json::check_well_formed(test::read_file(files[i]));
    EXPECT_EQ(!err.has_value(), python_ok)
        << files[i].filename() << (err ? ": " + err->display() : std::string(": accepted"));
    (python_ok ? agreed_good : agreed_bad) += 1;
  }
  // The corpus must exercise both sides.
  EXPECT_GT(agreed_good, 5u);
  EXPECT_GT(agreed_bad, 5u);
}

}  // namespace
}  // namespace zilvane
