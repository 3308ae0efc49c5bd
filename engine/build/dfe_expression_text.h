// The connection's ExpressionToText evaluates expressions other than string
// literals through the builder: this installs that evaluation (engine
// start). An expression whose value is a character string answers its
// text, a number its decimal text (as a string context reads it); other
// values (dates, binary strings) have none; whatever the builder cannot fold at build time (operators it has no
// factory for yet, column references, values known only when the statement
// runs) has none, and a builder error stays raised.
#pragma once

void dfe_install_text_evaluator();
