#pragma once
// A player object made directly (not through the exported interface), with its
// log in a scratch directory of its own.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/Movira.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"

namespace movira::test {

class CoreTestPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        logDir = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        player = std::make_unique<Movira>(logDir);
        ASSERT_TRUE(player->IsConstructed());
    }
    void TearDown() override { player.reset(); }

    int Init(const std::string &url, int strategy)
    {
        ST_MVR_PARAM param{url.c_str(), strategy};
        return player->InitParam(&param);
    }

    PlayerLog Log() const { return PlayerLog(logDir); }

    std::string logDir;
    std::unique_ptr<Movira> player;
};

} // namespace movira::test
