#pragma once

#include "foundation/logger/LoggerHelper.h"

namespace qim::fuzz {

// A logger that writes nothing: the parsers' lines for bad input are no finding.
inline const logger::LoggerHelper& Quiet() {
    static const logger::LoggerHelper quiet(nullptr, 0);
    return quiet;
}

}  // namespace qim::fuzz
