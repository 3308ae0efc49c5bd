// The conversion library's value conversions: a value changed in place to
// another storage class, as casts, assignments and host variables need them.
//
// Rules: a null value converts to a null of the target class's default
// domain. A conversion that cannot be made raises its own error and answers
// false, leaving the value as it was: row 632 (value out of range) for a
// number the target cannot hold, row 633 (cannot convert) for text that is
// not a value of the target class or a pair of classes without a
// conversion. The converted value has the target class's default domain;
// the caller sets the domain it declared. Strings are made on the heap of
// the anchor. Nothing here locks.
#pragma once

struct a_value;

enum : int { ERR_CANNOT_CONVERT = 633 };  // SQLCODE -157

bool val_convert_to_type(a_value &v, int storage_class, const void *heap_anchor);
