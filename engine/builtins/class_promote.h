// Type promotion of the built-ins: the common storage class of two
// operands, decided on the widening chains of the storage-class table
// (engine/expr/dtype.h). Pure; no state.
#pragma once

// The class that classes a and b (0 to 21) are compared and combined in:
// the same class; the other one for any (0); time when either is time;
// smallint for tinyint with smallint, int for unsigned smallint with int,
// bigint for unsigned int with bigint; inside one family the first class
// on a's chain that b reaches; across families timestamp, uniqueidentifier,
// varbit, binary (nstring with binary), double (numeric with double), xml
// (nstring with xml), else numeric.
int class_promote(int a, int b);
