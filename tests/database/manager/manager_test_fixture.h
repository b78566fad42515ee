// The fixture of the manager tests over the linked func_table: the sets a
// test keeps live past the manager's release, and every block the manager
// took is given back by the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../db_manager_kit.h"

namespace mgrtest {

class ManagerTest : public testing::Test {
protected:
    void TearDown() override {
        kit.Release();
        sets.clear();
        EXPECT_EQ(kit.allocator.LiveBlocks(), 0);
    }
    HostSet& Keep(std::unique_ptr<HostSet> set) {
        sets.push_back(std::move(set));
        return *sets.back();
    }

    ManagerHost kit{&func_table};
    std::vector<std::unique_ptr<HostSet>> sets;
};

}  // namespace mgrtest
