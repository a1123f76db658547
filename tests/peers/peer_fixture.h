// The fixture of the tests against the real peers: a scratch directory the
// servers' system users may pass through, and a skip when a peer is not
// installed here.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "private_exim.h"
#include "private_inn.h"
#include "test_support.h"

namespace tanvik::test {

class PeerTest : public ::testing::Test {
  protected:
    // A test of INN (with `inn`) or exim (with `exim`) or both.
    PeerTest(bool inn, bool exim) : inn_(inn), exim_(exim) {}

    void SetUp() override {
        std::string why = inn_ ? PrivateInn::unavailable() : "";
        if (why.empty() && exim_) why = PrivateExim::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // Only the servers' own directories below are theirs; this one lets
        // them through without letting them list it.
        chmod(scratch_.path().c_str(), 0711);
    }

    ScratchDir scratch_;

  private:
    bool inn_;
    bool exim_;
};

}  // namespace tanvik::test
