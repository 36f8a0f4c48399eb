/*
 * Exercises the property list reader from files on disk and from bytes in memory. Inputs come from
 * three sources: XML text, trees that libplist serializes, and binary lists assembled byte by byte
 * for object graphs no ordinary writer produces. Accepted inputs are compared with a whole
 * expected dictionary, while malformed, oversized, too deep or endlessly expanding ones must give
 * nullopt. The limit tests build inputs from the reader's own constants, so they follow when those
 * change.
 */
#include "talvenor/foundation/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Date = PropertyValue::Date;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A binary property list of the given tree, written by libplist itself.
std::string binaryOf(plist_t root) {
  // libplist allocates this buffer and the caller must free it. The explicit length matters below
  // because binary lists contain zero bytes.
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string result(bytes, length);
  std::free(bytes);
  // The root is consumed here along with everything attached to it, so callers must not use or
  // free it afterwards.
  plist_free(root);
  return result;
}

// A binary list laid out by hand: object i is an array of the objects `references[i]`, and
// the root is a dictionary holding the last of them under "a". Lets a test shape graphs that
// libplist would never write.
std::string binaryGraph(const std::vector<std::vector<std::uint32_t>>& references) {
  // Objects follow the 8-byte header, then the offset table, then the trailer. For {{}, {0, 0}},
  // the arrays start at 8 and 14, the key at 28, the root dictionary at 30 and the table at 39.
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  const auto bigEndian = [&](std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  };
  for (const auto& children : references) {
    offsets.push_back(bytes.size());
    bytes += "\xAF\x12";  // an array whose count follows as a 4-byte integer
    bigEndian(children.size(), 4);
    for (const std::uint32_t child : children) {
      bigEndian(child, 4);
    }
  }
  // The key string takes the index after the last array, and the root dictionary the one after
  // that. At least one array is needed, since key - 1 names the last.
  const std::uint64_t key = references.size();
  offsets.push_back(bytes.size());
  // The literal is split because a hex escape takes in every hex digit after it, and "a" is one.
  bytes +=
      "\x51"
      "a";
  offsets.push_back(bytes.size());
  bytes += "\xD1";
  bigEndian(key, 4);
  bigEndian(key - 1, 4);
  const std::uint64_t table = bytes.size();
  for (const std::uint64_t offset : offsets) {
    bigEndian(offset, 4);
  }
  // Pads the trailer to its fixed 32 bytes: 6 zeros, 2 size bytes and three 8-byte numbers.
  bytes.append(6, '\0');
  bytes.push_back(4);  // offset size
  bytes.push_back(4);  // reference size
  bigEndian(offsets.size(), 8);
  bigEndian(offsets.size() - 1, 8);
  bigEndian(table, 8);
  return bytes;
}

class PropertyListTest : public ::testing::Test {
 protected:
  // Must stay declared before file_, whose initializer uses it: members are initialized in
  // declaration order.
  test::TemporaryDirectory temporary_;
  fs::path file_ = temporary_.path() / "Info.plist";
};

TEST_F(PropertyListTest, ReadsEveryKindOfValueFromXml) {
  put(file_, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app &amp; co</string>
  <key>Count</key><integer>42</integer>
  <key>Elapsed</key><real>35.5</real>
  <key>Enabled</key><true/>
  <key>Disabled</key><false/>
  <key>Built</key><date>2020-01-01T00:00:00Z</date>
  <key>Blob</key><data>AAEC</data>
  <key>List</key><array><string>a</string><integer>1</integer></array>
  <key>Nested</key><dict><key>Inner</key><string>b</string></dict>
</dict>
</plist>
)");
  const InfoDictionary expected{
      {"CFBundleIdentifier", {std::string("com.example.app & co")}},
      {"Count", {std::int64_t{42}}},
      {"Elapsed", {35.5}},
      {"Enabled", {true}},
      {"Disabled", {false}},
      {"Built", {Date(std::chrono::seconds(1577836800))}},
      {"Blob", {PropertyValue::Data{0, 1, 2}}},
      {"List", {PropertyValue::Array{{std::string("a")}, {std::int64_t{1}}}}},
      {"Nested", {PropertyValue::Dictionary{{"Inner", {std::string("b")}}}}},
  };
  EXPECT_EQ(readPropertyList(file_), expected);
}

TEST_F(PropertyListTest, ReadsBinaryListsWrittenByLibplist) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.example.app"));
  plist_dict_set_item(root, "Small", plist_new_uint(7));
  // Too large for a signed 64-bit integer, so it is expected back as the unsigned alternative,
  // unlike 7.
  plist_dict_set_item(root, "Large", plist_new_uint(UINT64_MAX));
  plist_dict_set_item(root, "Ratio", plist_new_real(0.25));
  // libplist counts dates from 2001-01-01, which is 978307200 in Unix time; hence the sum in the
  // expected value.
  plist_dict_set_item(root, "Start", plist_new_date(0, 500000));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_bool(1));
  plist_array_append_item(list, plist_new_data("\xFF", 1));
  plist_dict_set_item(root, "List", list);
  put(file_, binaryOf(root));

  const InfoDictionary expected{
      {"CFBundleIdentifier", {std::string("com.example.app")}},
      {"Small", {std::int64_t{7}}},
      {"Large", {std::uint64_t{UINT64_MAX}}},
      {"Ratio", {0.25}},
      {"Start", {Date(std::chrono::seconds(978307200) + std::chrono::microseconds(500000))}},
      {"List", {PropertyValue::Array{{true}, {PropertyValue::Data{0xFF}}}}},
  };
  EXPECT_EQ(readPropertyList(file_), expected);
}

TEST_F(PropertyListTest, TextEntryTakesOnlyText) {
  const InfoDictionary info{{"Name", {std::string("A")}}, {"Number", {std::int64_t{1}}}};
  EXPECT_EQ(textEntry(info, "Name"), "A");
  // A number is not converted to "1"; it answers just as an absent key does.
  EXPECT_EQ(textEntry(info, "Number"), std::nullopt);
  EXPECT_EQ(textEntry(info, "Missing"), std::nullopt);
}

// A binary list of {"key": "text"} with the last character of `target` made a NUL.
std::string binaryWithNul(const std::string& target) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "key", plist_new_string("text"));
  std::string bytes = binaryOf(root);
  // Overwrites one byte without changing the length, so "text" becomes "tex" and a NUL while the
  // offsets in the list stay right. The target must occur in the bytes.
  bytes[bytes.find(target) + target.size() - 1] = '\0';
  return bytes;
}

TEST_F(PropertyListTest, AnythingButADictionaryListGivesNothing) {
  using namespace std::string_literals;
  // The case with the s suffix needs it: a plain literal would end at its NUL and merely test
  // truncated XML.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"xml array root", "<plist version=\"1.0\"><array><string>a</string></array></plist>"},
      {"binary text root", binaryOf(plist_new_string("a"))},
      {"empty", ""},
      {"garbage", "\x01\x02 not a property list \xFF"},
      {"unclosed xml", "<plist><dict><key>a</key><string>b</string>"},
      {"binary magic only", "bplist00"},
      {"truncated binary", binaryOf(plist_new_dict()).substr(0, 20)},
      // libplist's accessors abort the process on text with a NUL character.
      {"NUL in xml text", "<plist><dict><key>a</key><string>x\0y</string></dict></plist>"s},
      {"NUL in binary text", binaryWithNul("text")},
      {"NUL in binary key", binaryWithNul("key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file_, c.bytes);
    EXPECT_EQ(readPropertyList(file_), std::nullopt);
  }
  EXPECT_EQ(readPropertyList(temporary_.path() / "missing.plist"), std::nullopt);
  // A path that exists but is a directory also has to give nothing.
  EXPECT_EQ(readPropertyList(temporary_.path()), std::nullopt);
}

TEST_F(PropertyListTest, RefusesAFileBeyondTheSizeLimit) {
  const std::string list = "<plist><dict><key>a</key><true/></dict></plist>";
  // Trailing spaces bring the file to exactly the limit, which is still accepted.
  put(file_, list + std::string(maximumPropertyListBytes - list.size(), ' '));
  EXPECT_TRUE(readPropertyList(file_));
  fs::resize_file(file_, maximumPropertyListBytes + 1);
  EXPECT_EQ(readPropertyList(file_), std::nullopt);
}

// libplist recurses per level and copies shared objects: such files would overflow the stack
// or expand to billions of values if they reached it.
TEST_F(PropertyListTest, RefusesNestingDeeperThanTheLimitAndExpandingGraphs) {
  // The dictionary is level one, so depth - 1 arrays follow: a depth of 3 gives two arrays.
  const auto nestedXml = [](std::size_t depth) {
    std::string text = "<plist><dict><key>a</key>";
    for (std::size_t i = 1; i < depth; ++i) {
      // The closing tag inside the comment would fool a depth count that did not skip comments: it
      // would see each array closed at once.
      text += "<array><!-- </array> -->";
    }
    for (std::size_t i = 1; i < depth; ++i) {
      text += "</array>";
    }
    return text + "</dict></plist>";
  };
  EXPECT_TRUE(decodePropertyList(nestedXml(maximumPropertyListDepth)));
  EXPECT_EQ(decodePropertyList(nestedXml(maximumPropertyListDepth + 1)), std::nullopt);
  EXPECT_EQ(decodePropertyList(nestedXml(200000)), std::nullopt);

  // A shared object counts once per reference, as libplist copies it.
  const InfoDictionary shared{
      {"a", {PropertyValue::Array{{PropertyValue::Array{}}, {PropertyValue::Array{}}}}}};
  EXPECT_EQ(decodePropertyList(binaryGraph({{}, {0, 0}})), shared);

  // Array 0 is empty and each later one holds its predecessor, so nesting grows by one level per
  // object.
  std::vector<std::vector<std::uint32_t>> chain{{}};
  for (std::uint32_t i = 1; i < 200000; ++i) {
    chain.push_back({i - 1});
  }
  EXPECT_EQ(decodePropertyList(binaryGraph(chain)), std::nullopt);
  // With the root dictionary as one more level, this many arrays reach the limit exactly.
  chain.resize(maximumPropertyListDepth - 1);
  EXPECT_TRUE(decodePropertyList(binaryGraph(chain)));
  // The new array holds the former last one and becomes what the root refers to, one level too
  // deep.
  chain.push_back({static_cast<std::uint32_t>(chain.size() - 1)});
  EXPECT_EQ(decodePropertyList(binaryGraph(chain)), std::nullopt);

  // Sixty arrays each holding the previous one twice: 2^60 values once expanded.
  std::vector<std::vector<std::uint32_t>> doubling{{}};
  // The file holds only 63 objects in little over a kilobyte, so the expansion shows only when
  // references are counted.
  for (std::uint32_t i = 1; i <= 60; ++i) {
    doubling.push_back({i - 1, i - 1});
  }
  EXPECT_EQ(decodePropertyList(binaryGraph(doubling)), std::nullopt);

  // Arrays 0 and 1 hold each other, so following references from the root would never end.
  EXPECT_EQ(decodePropertyList(binaryGraph({{1}, {0}})), std::nullopt);  // a cycle
}

}  // namespace
}  // namespace talvenor
