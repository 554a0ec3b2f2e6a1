// The result type: the fixed code table, comparison by number alone, and
// value semantics of QZSockError.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <velmor/velmor.hpp>

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockErrorCode;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::QZSockTransferError;

// Checked at compile time, so a result type that stops deriving from std::runtime_error breaks the
// build of this file instead of failing a run.
static_assert(std::is_base_of_v<std::runtime_error, QZSockError>,
              "results are thrown and caught as standard runtime errors");

// One row per fixed record: a pointer to the record the library exports, so the checks read that
// object itself, plus the number and text it must carry.
struct CodeRow {
  const QZSockErrorCode* record;
  std::int32_t code;
  const char* text;
};

// Found through argument-dependent lookup in this namespace, so failure messages name the row by
// its text instead of dumping its bytes.
void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.text; }

class CodeTable : public testing::TestWithParam<CodeRow> {};

TEST_P(CodeTable, RecordAndResultCarryTheFixedNumberAndText) {
  const CodeRow& row = GetParam();
  EXPECT_EQ(row.record->code, row.code);
  EXPECT_STREQ(row.record->Text(), row.text);

  const QZSockError result(*row.record);
  EXPECT_STREQ(result.what(), row.text);
  EXPECT_EQ(result.Code(), row.code);
  // Only != is used on results here; a false result means the result's number matches the
  // record's.
  EXPECT_FALSE(result != *row.record);
  // Made from a record alone: success has no reason, a failure an
  // unspecified one, and neither a system number.
  EXPECT_EQ(result.Reason(),
            row.code == 0 ? QZSockReason::None : QZSockReason::Other);
  EXPECT_EQ(result.SystemCode(), 0);
}

// Three rows, codes 0, 1 and 2; a new fixed code needs its own row here or it goes unchecked.
INSTANTIATE_TEST_SUITE_P(AllCodes, CodeTable,
                         testing::Values(CodeRow{&QZSockOk, 0, "ok"},
                                         CodeRow{&QZSockTransferError, 1,
                                                 "Could not transfer all data"},
                                         CodeRow{&QZSockAsioError, 2,
                                                 "Boost::asio error"}),
                         [](const testing::TestParamInfo<CodeRow>& info) {
                           // Test names must be alphanumeric, so the number is used rather than
                           // the text; the QZSockAsioError row becomes "Code2".
                           return "Code" + std::to_string(info.param.code);
                         });

TEST(CodeRecord, InequalityComparesNumbersOnly) {
  static const char otherText[] = "ok";  // same characters, other address
  // Same number with other text, and the same characters at another address: neither text contents
  // nor text pointers may decide the comparison.
  const QZSockErrorCode sameNumber{0, "another description"};
  const QZSockErrorCode sameTextElsewhere{0, otherText};
  const QZSockErrorCode copyOfOk = QZSockOk;

  EXPECT_FALSE(sameNumber != QZSockOk);
  EXPECT_FALSE(sameTextElsewhere != QZSockOk);
  EXPECT_FALSE(copyOfOk != QZSockOk);
  // Different numbers, 0 against 1 and 1 against 2, must compare unequal.
  EXPECT_TRUE(QZSockOk != QZSockTransferError);
  EXPECT_TRUE(QZSockTransferError != QZSockAsioError);
}

TEST(Result, InequalityIgnoresMessageAndDescription) {
  const QZSockError asio(QZSockAsioError, "connect: Connection refused");
  EXPECT_TRUE(asio != QZSockOk);
  EXPECT_TRUE(asio != QZSockTransferError);
  EXPECT_FALSE(asio != QZSockAsioError);
  // The extra parentheses stop the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_FALSE((asio != QZSockErrorCode{2, "some other description"}));

  // A message added to success does not turn it into a failure.
  const QZSockError okWithMessage(QZSockOk, "anything");
  EXPECT_FALSE(okWithMessage != QZSockOk);
}

TEST(Result, OwnMessageReplacesTheDescriptionWhichStaysInTheRecord) {
  const QZSockError result(QZSockAsioError, "read: End of file");
  EXPECT_STREQ(result.what(), "read: End of file");
  EXPECT_STREQ(result.CodeText(), "Boost::asio error");
  EXPECT_EQ(result.Code(), 2);
}

// An empty message stays empty instead of falling back to "Could not transfer all data".
TEST(Result, EmptyMessageIsKept) {
  const QZSockError result(QZSockTransferError, "");
  EXPECT_STREQ(result.what(), "");
  EXPECT_EQ(result.Code(), 1);
}

TEST(Result, MessageIsAPrivateCopy) {
  std::string message = "write: Broken pipe";
  const QZSockError result(QZSockAsioError, message);
  // Same size keeps the string's buffer in place, so a result that pointed into it would now show
  // x's.
  message.assign(message.size(), 'x');
  EXPECT_STREQ(result.what(), "write: Broken pipe");
}

TEST(Result, CopyMoveAndAssignKeepSourceAndCopyTheSame) {
  const QZSockError source(QZSockAsioError, "accept: Bad file descriptor");

  const QZSockError copy(source);
  EXPECT_STREQ(copy.what(), "accept: Bad file descriptor");
  EXPECT_EQ(copy.Code(), 2);

  // A second copy is moved from, so source stays intact for the checks at the end.
  QZSockError movedFrom(source);
  const QZSockError moved(std::move(movedFrom));
  EXPECT_STREQ(moved.what(), "accept: Bad file descriptor");
  EXPECT_EQ(moved.Code(), 2);
  // A moved-from result still reports its own message and number.
  EXPECT_STREQ(movedFrom.what(), "accept: Bad file descriptor");  // NOLINT
  EXPECT_EQ(movedFrom.Code(), 2);                                 // NOLINT

  QZSockError assigned(QZSockOk);
  assigned = source;
  EXPECT_STREQ(assigned.what(), "accept: Bad file descriptor");
  EXPECT_FALSE(assigned != QZSockAsioError);

  QZSockError moveAssigned(QZSockTransferError);
  // Moved from in place of source, for the same reason as movedFrom above.
  QZSockError temporary(source);
  moveAssigned = std::move(temporary);
  EXPECT_STREQ(moveAssigned.what(), "accept: Bad file descriptor");
  EXPECT_FALSE(moveAssigned != QZSockAsioError);
  EXPECT_STREQ(temporary.what(), "accept: Bad file descriptor");  // NOLINT

  EXPECT_STREQ(source.what(), "accept: Bad file descriptor");
  EXPECT_EQ(source.Code(), 2);
}

TEST(Result, ReasonAndSystemNumberTravelWithEveryCopy) {
  const QZSockError source(QZSockAsioError, "read: Connection reset by peer",
                           QZSockReason::ConnectionReset, 104);
  QZSockError movedFrom(source);
  const QZSockError moved(std::move(movedFrom));
  QZSockError assigned(QZSockOk);
  assigned = moved;
  // Original, move target, moved-from object and copy-assigned target each must still hold reason
  // and system number 104.
  const QZSockError* const results[] = {&source, &moved, &movedFrom, &assigned};
  for (const QZSockError* result : results) {
    EXPECT_EQ(result->Reason(), QZSockReason::ConnectionReset);
    EXPECT_EQ(result->SystemCode(), 104);
    EXPECT_EQ(result->Code(), 2);
  }
  // The comparison still looks at the number alone.
  EXPECT_FALSE(source != QZSockAsioError);
}

TEST(Result, SelfAssignmentKeepsMessageAndCode) {
  QZSockError result(QZSockAsioError, "close: Bad file descriptor");
  QZSockError& alias = result;
  // Assigning through a reference tests self-assignment without a compiler warning.
  result = alias;
  EXPECT_STREQ(result.what(), "close: Bad file descriptor");
  EXPECT_EQ(result.Code(), 2);
}

}  // namespace
