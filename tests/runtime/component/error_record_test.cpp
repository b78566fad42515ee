/*
 * Pins down ErrorRecord, which holds an error code and a detail number, each with its own flag.
 * The setters build on what is already there: a detail can supply a default code, a new code
 * leaves the detail alone, and clearing drops flags but not numbers. SetFromStatus folds a status
 * into both fields at once, and Format turns the record into text of the form NAME(DETAIL).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/component/error_record.h"

namespace error_record_test {

namespace {

TEST(ErrorRecord, StartsUnsetWithCodeTen) {
    ErrorRecord record;
    EXPECT_EQ(record.set, 0);
    EXPECT_EQ(record.code, 10u);
    EXPECT_EQ(record.detailSet, 0);
    EXPECT_EQ(record.detail, 0u);
    EXPECT_STREQ(record.GetCodeName(), "NOT_DEFINED");
}

TEST(ErrorRecord, CodeNamesCoverTheTable) {
    struct Row {
        u32 code;
        const char* name;
    } rows[] = {
        {0, "ERR_EXT_CONFIGURATION"}, {6, "ERR_DAT_CORRUPTED"},  {9, "ERR_NOT_AVAILABLE"},
        {12, "ERR_OUT_OF_MEMORY"},    {21, "ERR_UPDATE_REQUIRED"}, {22, "ERR_UNKNOWN"},
        {23, "ERR_INFO_NOT_AVAILABLE"}, {24, "ERR_UNKNOWN"},     {0xFFFFFFFFu, "ERR_UNKNOWN"},
    };
    for (const Row& row : rows) {
        ErrorRecord record;
        record.SetError(row.code);
        EXPECT_STREQ(record.GetCodeName(), row.name) << row.code;
    }
}

TEST(ErrorRecord, SetDetailOnFreshRecordMeansOperationFailed) {
    ErrorRecord record;
    // With no code set, a detail alone marks the record as failed with code 11. The second record
    // shows that a code set earlier, here 6, is not replaced.
    record.SetDetail(0x10002);
    EXPECT_EQ(record.set, 1);
    EXPECT_EQ(record.code, 11u);
    EXPECT_EQ(record.detailSet, 1);
    EXPECT_EQ(record.detail, 0x10002u);

    ErrorRecord withCode;
    withCode.SetError(6);
    withCode.SetDetail(7);
    EXPECT_EQ(withCode.code, 6u);
}

TEST(ErrorRecord, SetErrorKeepsDetail) {
    ErrorRecord record;
    record.SetDetail(5);
    record.SetError(13);
    EXPECT_EQ(record.code, 13u);
    EXPECT_EQ(record.detail, 5u);
    EXPECT_EQ(record.detailSet, 1);
}

TEST(ErrorRecord, StatusFolding) {
    struct Row {
        u32 status;
        u32 code;
    } rows[] = {
        {1, 11},  {2, 2},   {3, 2},   {4, 2},   {5, 12},  {6, 10},  {7, 10},  {8, 10},
        {9, 11},  {10, 10}, {11, 10}, {12, 11}, {13, 10}, {14, 10}, {15, 10}, {16, 10},
        {17, 11}, {18, 11}, {19, 11}, {20, 10}, {21, 10}, {22, 10}, {23, 11}, {0x10005, 11},
    };
    for (const Row& row : rows) {
        ErrorRecord record;
        record.SetFromStatus(row.status);
        EXPECT_EQ(record.set, 1) << row.status;
        EXPECT_EQ(record.code, row.code) << row.status;
        EXPECT_EQ(record.detailSet, 1) << row.status;
        // The detail keeps the low 16 bits under a fixed upper half, so 5 and 0x10005 both give
        // 0xFFFF0005. Their codes differ, 12 against 11, because the code is chosen from the whole
        // status.
        EXPECT_EQ(record.detail, 0xFFFF0000u | (row.status & 0xFFFF)) << row.status;
    }
}

TEST(ErrorRecord, StatusZeroClearsFlagsButKeepsValues) {
    ErrorRecord record;
    record.SetFromStatus(5);
    // Status 0 resets both flags, while the numbers left by status 5 stay readable.
    record.SetFromStatus(0);
    EXPECT_EQ(record.set, 0);
    EXPECT_EQ(record.detailSet, 0);
    EXPECT_EQ(record.code, 12u);
    EXPECT_EQ(record.detail, 0xFFFF0005u);
}

TEST(ErrorRecord, ClearKeepsCode) {
    ErrorRecord record;
    record.SetError(12);
    record.Clear();
    EXPECT_EQ(record.set, 0);
    EXPECT_EQ(record.code, 12u);
}

TEST(ErrorRecord, CopyFromTakesAllFields) {
    ErrorRecord source;
    source.SetErrorDetail(15, 0xABCD);
    ErrorRecord target;
    target.CopyFrom(source);
    EXPECT_EQ(memcmp(&target.set, &source.set, 1), 0);
    EXPECT_EQ(target.code, 15u);
    EXPECT_EQ(target.detailSet, 1);
    EXPECT_EQ(target.detail, 0xABCDu);
}

TEST(ErrorRecord, FormatTextForms) {
    char buffer[64];
    ErrorRecord record;
    record.SetFromStatus(5);
    ASSERT_TRUE(record.Format(buffer, sizeof buffer));
    // A set detail prints as eight upper-case hex digits; without one the brackets stay empty, as
    // below.
    EXPECT_STREQ(buffer, "ERR_OUT_OF_MEMORY(FFFF0005)");

    ErrorRecord noDetail;
    noDetail.SetError(6);
    ASSERT_TRUE(noDetail.Format(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "ERR_DAT_CORRUPTED()");

    ErrorRecord unset;
    ASSERT_TRUE(unset.Format(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "NOT_DEFINED()");
}

TEST(ErrorRecord, FormatNeedsMoreThanNamePlusEleven) {
    ErrorRecord record;
    record.SetError(6);
    // 17 characters for the name plus 11 gives 28. A size of 28 is refused and 29 accepted, and
    // the bound is the same whether or not a detail is set.
    const u32 limit = static_cast<u32>(strlen("ERR_DAT_CORRUPTED")) + 11;
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(record.Format(buffer, limit));
    EXPECT_EQ(buffer[0], 'x');  // untouched
    EXPECT_FALSE(record.Format(nullptr, 64));
    EXPECT_TRUE(record.Format(buffer, limit + 1));
    EXPECT_STREQ(buffer, "ERR_DAT_CORRUPTED()");

    record.SetDetail(0xDEADBEEF);
    EXPECT_TRUE(record.Format(buffer, limit + 1));
    EXPECT_STREQ(buffer, "ERR_DAT_CORRUPTED(DEADBEEF)");
}

}  // namespace

}  // namespace error_record_test
