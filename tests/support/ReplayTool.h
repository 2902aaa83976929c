// A test that runs tavik-replay's command line in the test's own process, in a folder of its own.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "replay/Cli.h"
#include "support/TempFolder.h"

namespace tavik::test {

class ReplayToolTest : public TempFolderTest {
protected:
    // The tool's exit code; what it wrote is in out_ and err_, those of this run only.
    int Run(const std::vector<std::string>& arguments)
    {
        out_.str("");
        err_.str("");
        return replay::RunTool(arguments, out_, err_);
    }

    std::ostringstream out_, err_;
};

}  // namespace tavik::test
