/*
 * Checks what qtdpack does with a mode word it does not know: it writes a fixed sample document to
 * DUMMY.QTD, prints a dump of it and leaves the files named on the command line alone. The
 * expected dump is assembled here, while the expected file comes from a shared helper. The failure
 * test blocks first the opening and then the writing of DUMMY.QTD, and tells the two apart by the
 * message and by whether the dump was printed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "expected_document.h"
#include "support.h"

namespace {

const char* const NAMES[8] = {"VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK", "CONTENT"};

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

std::string expected_file() { return expected_demo_document(); }

std::string expected_dump() {
  std::string d = "\nsize of TableName = 20 : 0x" + hex(padded("QUINTAR_DOCUMENT", 20));
  d += "\nsize of NumberofFieldnInfos = len 4h : 0x0008";
  d += "\nDEBUG FieldInfo Struct size check...\n";
  d += "\nsize of FieldInfo struct = len 23 ";
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    // The fixed "0x0" is enough for the ids 0 to 7, which have one digit each.
    d += "\n\nFieldInfo[" + n + "] id = len 1 : 0x0" + n;
    d += "\nFieldInfo[" + n + "] name = len 21 : 0x" + hex(padded(NAMES[i], 21));
    d += "\nFieldInfo[" + n + "] type = len 1 : 0x02";
  }
  d += "\n\nSecondarKeyField = len 1 : 0xFF";
  d += "\n\nDEBUG FieldData Struct size check...RECORD[0]\n";
  d += "\nNumberOfRecords = len 4 : 0x00000001";
  d += "\n\nRecord[0] NumberOfFields = len 1 : 0x01";
  d += "\nRecord[0] FieldData[0] id = len 1 : 0x00";
  d += "\nRecord[0] FieldData[0] type = len 1 : 0x00";
  d += "\nRecord[0] FieldData[0] len = len 4 : 0x0004";
  d += "\nRecord[0] FieldDatap[0] content = len 4 : 0x54455354[TEST]";
  return d;
}

TEST(DemoDocument, AnyOtherModeWordWritesTheSampleAndDumpsIt) {
  const std::string dump = expected_dump();
  // These totals guard the expectation itself, so a slip in building it is not taken for a fault
  // of the program.
  ASSERT_EQ(dump.size(), 1645u);
  ASSERT_EQ(std::count(dump.begin(), dump.end(), '\n'), 49);
  ASSERT_EQ(expected_file().size(), 224u);
  for (const char* word : {"X", "CTX", "DD", "demo"}) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/DUMMY.QTD", std::string(5000, 'z'));  // a longer earlier file
    write_file(dir + "/existing.txt", "text");
    const RunResult run = run_program(QTDPACK_BIN, {word, "existing.txt", "new.qtd"}, dir);
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.out, "\nUnknown opiton... running demo.\n" + dump) << word;
    EXPECT_EQ(read_file(dir + "/DUMMY.QTD"), expected_file()) << word;
    EXPECT_EQ(read_file(dir + "/existing.txt"), "text");
    EXPECT_FALSE(file_exists(dir + "/new.qtd"));
  }
}

TEST(DemoDocument, UnwritableDummyFileFailsWithMinusOne) {
  const std::string dir = make_scratch_dir();
  // A directory under that name makes opening it for writing fail for root too.
  mkdir((dir + "/DUMMY.QTD").c_str(), 0755);
  RunResult run = run_program(QTDPACK_BIN, {"demo", "a", "b"}, dir);
  // An exit status keeps eight bits, so -1 arrives as 255.
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\nUnknown opiton... running demo.\n\n Destination Open Fail..");

  rmdir((dir + "/DUMMY.QTD").c_str());
  // The document takes 224 bytes, so a limit of 100 lets the open succeed and stops the write.
  run = run_with_file_limit(QTDPACK_BIN, {"demo", "a", "b"}, dir, 100);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\nUnknown opiton... running demo.\n" + expected_dump() + "\n Destination Write Fail..");
  EXPECT_TRUE(list_dir(dir).empty());
}

}  // namespace
