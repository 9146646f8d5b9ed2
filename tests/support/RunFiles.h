#pragma once
// Files that the test processes of one run make once and share.
//
// CTest starts every test in a process of its own, so a fixture's
// SetUpTestSuite runs once per test. Files such a set-up makes with outside
// tools (keys, certificate chains) are made by the first process of the run
// that asks for them and published whole in a folder of the run; the other
// processes of the run copy them. A run is the process that started the test
// processes (CTest, or the shell of a test run by hand): a new run makes new
// files, and the folders of runs that have ended are removed.

#include <functional>
#include <string>

#include "support/TempDir.h"

namespace zvtest {

// Fills `into` with the files of the set `name` of this run. The first
// process to ask calls `make` with an empty private folder to fill (true when
// the files were made) and publishes what it made; when making fails nothing
// is published, and false is returned. Every process gets copies of the same
// files, with their permissions, and may add to or change them in its own
// folder.
bool copyRunFiles(const std::string& name, const TempDir& into,
                  const std::function<bool(const std::string& dir)>& make);

}  // namespace zvtest
