// The conversion library's value conversions: a value changed in place to
// another storage class. Two of them, for two kinds of caller.
//
// val_convert_by_cast is the cast's conversion, as casts, assignments, host
// variables and output need it: every pair the cast table knows, numbers
// read from text in any form (a decimal text to an integer is its integer
// part), every value to text by its text form. A conversion that cannot be
// made raises its own error and answers false, leaving the value as it
// was: row 632 (value out of range) for a number the target cannot hold,
// row 633 (cannot convert) for text that is not a value of the target class
// or a pair of classes without a conversion.
//
// val_convert_to_type retypes one constant, as the builder, the optimizer
// and the statistics code do, and never raises: false, with the value as it
// was, when the value is not exactly one of the target. Numbers convert
// among the numeric classes only when exact (a double to an integer class
// is truncated toward zero; 2.5 to numeric is refused), numbers become text
// of the string classes, dates and times become each other, and text
// becomes an integer (decimal digits only), a double, a numeric or a date
// or time; every other pair answers false.
//
// Both: a null converts to a null of the target class's default domain; the
// converted value has the target class's default domain (the caller sets the
// domain it declared); strings are made on the heap of the anchor. Nothing
// here locks.
#pragma once

struct a_value;

enum : int { ERR_CANNOT_CONVERT = 633 };  // SQLCODE -157

bool val_convert_by_cast(a_value &v, int storage_class, const void *heap_anchor);
bool val_convert_to_type(a_value &value, int storage_class, const void *heap);
