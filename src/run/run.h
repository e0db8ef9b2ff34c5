// The entry point's body: options, then the run sequence.
#pragma once

namespace tavrick {

// Returns the process exit status.
int RunMain(int argc, char** argv);

}  // namespace tavrick
