#include "config/port_list.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace obgw {
namespace {

TEST(PortListTest, ParsesPortsAndRanges) {
  const struct {
    const char* text;
    bool valid;
    const char* parsed;  // the list as text() writes it
  } cases[] = {
      {"", true, ""},
      {" , ,", true, ""},
      {"8200", true, "8200"},
      {"8200,32400,8096-8099", true, "8096-8099,8200,32400"},
      {" 8200 ,\t8096 - 8099 ,", true, "8096-8099,8200"},
      {"1,65535", true, "1,65535"},
      {"0080", true, "80"},
      // Overlapping and adjoining ranges are merged.
      {"8096-8099,8098-8100,8101,7000-7000", true, "7000,8096-8101"},
      {"*", true, "*"},
      {" * ", true, "*"},
      {"8200,*", true, "*"},
      {"0", false, ""},
      {"65536", false, ""},
      {"100000", false, ""},
      {"8200x", false, ""},
      {"+80", false, ""},
      {"-8200", false, ""},
      {"8096-", false, ""},
      {"8099-8096", false, ""},
      {"1-2-3", false, ""},
      {"0-10", false, ""},
      {"80;81", false, ""},
      {"8200 8201", false, ""},
      {"**", false, ""},
      {"8200,abc", false, ""},
  };
  for (const auto& c : cases) {
    PortList list;
    EXPECT_EQ(list.parse(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(list.text(), c.parsed) << '"' << c.text << '"';
  }
}

TEST(PortListTest, ContainsExactlyItsPortsAndAFailedParseKeepsTheList) {
  PortList list;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.contains(8200));
  ASSERT_TRUE(list.parse("8096-8099,8200"));
  for (const std::uint16_t port : {8096, 8097, 8099, 8200}) {
    EXPECT_TRUE(list.contains(port)) << port;
  }
  for (const std::uint16_t port : {1, 8095, 8100, 8199, 8201, 65535}) {
    EXPECT_FALSE(list.contains(port)) << port;
  }
  EXPECT_FALSE(list.parse("8200,nope"));
  EXPECT_EQ(list.text(), "8096-8099,8200");
  ASSERT_TRUE(list.parse("*"));
  EXPECT_TRUE(list.everyPort());
  EXPECT_TRUE(list.contains(1) && list.contains(65535));
}

}  // namespace
}  // namespace obgw
