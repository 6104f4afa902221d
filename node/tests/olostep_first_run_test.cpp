// The partner browser's first-run switch in the credential store (a private
// keyring; see keyring_session.sh).
#include <gtest/gtest.h>

#include "credential_entry.hpp"
#include "local_service_commands.hpp"
#include "support/commands.hpp"

namespace zilvane::node {
namespace {

// The commands are checked against the stored credential itself: the setter takes a boolean and
// writes "true" or "false", and the getter answers true for exactly the text "true", while the
// loop stores near misses directly, past the setter.
TEST(OlostepFirstRun, OnlyTheExactTextTrueIsOn) {
  Dispatcher d;
  install_olostep_commands(d, PartnerSettings{});
  auto get = [&] { return test::call(d, "get_olostep_first_run"); };

  // Needs a store without this entry, so it comes before the first write; a missing entry reads as
  // false and not as an error.
  const Outcome missing = get();
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_EQ(missing.value, "false");

  ASSERT_EQ(test::call(d, "set_olostep_first_run", R"({"done":true})").value, "null");
  EXPECT_EQ(read_credential_value("olostep-first-run"), "true");
  EXPECT_EQ(get().value, "true");
  ASSERT_EQ(test::call(d, "set_olostep_first_run", R"({"done":false})").value, "null");
  EXPECT_EQ(read_credential_value("olostep-first-run"), "false");
  EXPECT_EQ(get().value, "false");

  auto entry = credential_entry("olostep-first-run");
  ASSERT_TRUE(entry.ok());
  for (const char* stored : {"TRUE", "True", " true", "true\n", "1", ""}) {
    ASSERT_TRUE(entry->set(stored).ok());
    EXPECT_EQ(get().value, "false") << '"' << stored << '"';
  }
  EXPECT_FALSE(test::call(d, "set_olostep_first_run", R"({"done":"yes"})").ok);
}

}  // namespace
}  // namespace zilvane::node
