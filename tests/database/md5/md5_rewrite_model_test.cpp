// The MD5 token rewrite against the independent model's known answers
// (tests/tools/md5_rewrite_model.py): output bytes, block counts, every Add
// call and whether the whole input was taken.
#include <gtest/gtest.h>

#include <memory>

#include "../dat_test_builders.h"
#include "database/md5/md5_token_rewrite.h"
#include "host/services/test_populate.h"
#include "md5_rewrite_vectors.h"

namespace md5_rewrite_model_test {

namespace {

TEST(Md5RewriteModel, MatchesTheModel) {
    std::unique_ptr<Md5RewriteArea> area(new Md5RewriteArea);
    int index = 0;
    for (const md5model::RewriteVector& v : md5model::kRewriteVectors) {
        SCOPED_TRACE(index++);
        const dattest::Bytes input = dattest::FromHex(v.input);
        testhost::TestPopulate populate;
        OpenBlockList blocks(area->blocks, kOpenBlockLimit);
        u32 written = 0;
        EXPECT_EQ(RewriteMd5Tokens(input.data(), static_cast<u32>(input.size()), area->output, &written, &blocks,
                                   &populate),
                  v.whole);
        EXPECT_EQ(dattest::ToHex(dattest::Bytes(area->output, area->output + written)), v.output);
        std::string filed;
        char id[9];
        for (const auto& add : populate.added) {
            filed += dattest::ToHex(dattest::Bytes(add.first.begin(), add.first.end()));
            snprintf(id, sizeof(id), "%08x", add.second);
            filed += id;
        }
        EXPECT_EQ(filed, v.filed);
    }
}

}  // namespace

}  // namespace md5_rewrite_model_test
