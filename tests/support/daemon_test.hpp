#pragma once
// Base of the tests that run the daemon binary: on top of the Docker fixture
// (by default one that needs no engine) the system user korvane, which the
// daemon's configuration asks for, or a loud skip. What the daemon made for a
// test's servers (its "kx-<server id>" containers) and the test's images go
// at the end through the fixture's removals.
#include <string>

#include <gtest/gtest.h>

#include "support/docker_fixture.hpp"
#include "support/support.hpp"

namespace ktest {

template <class Image = EngineIfThere>
class DaemonTest : public DockerTest<Image> {
protected:
    void SetUp() override {
        DockerTest<Image>::SetUp();
        if (!this->Ready()) return;
        std::string why;
        if (!ensure_korvane_user(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: system user korvane missing: " << why;
    }
};

}  // namespace ktest
