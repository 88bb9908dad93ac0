#pragma once

#include <sqlite3.h>

// The SQL functions every connection gets.
namespace qim::foundation::sqlfunctions {

// REGEXP(pattern, text): 1 when the ECMAScript pattern matches the whole text, else 0 (also for NULL
// or a pattern that does not compile).
void Regexp(sqlite3_context* context, int argc, sqlite3_value** argv);
// assert_in_transaction(): 1 inside a transaction, an SQL error outside one.
void AssertInTransaction(sqlite3_context* context, int argc, sqlite3_value** argv);
// bits_to_float32(int): the low 32 bits read as an IEEE-754 single, widened to double.
void BitsToFloat32(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace qim::foundation::sqlfunctions
