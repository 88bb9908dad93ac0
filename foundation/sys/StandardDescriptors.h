#pragma once

namespace qim::foundation {

// The descriptors of standard input, output and error of a program started with some of them closed (a
// shell's `>&-`, a supervisor that closes them): each closed one is opened on /dev/null first thing in
// main. Otherwise the first pipe, socket or file the program opens gets that number, and the console's
// lines go into it: a client's connection or the stop signal's pipe, where they are taken for data.
class StandardDescriptors {
public:
    // Before the program opens anything; false when a closed one could not be opened.
    static bool Reserve();
};

}  // namespace qim::foundation
