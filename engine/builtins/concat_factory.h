// The factory of string(x1, ..., xn) as a base the XML constructions build
// on: Build collects every argument (a call written with AS names - the
// parse node's named-argument mark - expanded by xml_name_value_pairs into
// alternating name constants and values) and hands the list to BuildTree,
// which the XML factories replace. The string built-in's own BuildTree
// folds the row, casts the arguments and sums their lengths
// (concat_factories.cpp). Build-time evaluation and the parse tree's domain
// are each subclass's.
#pragma once

#include <vector>

#include "engine/build/dfe_factory.h"

struct a_dfe_domain;
struct a_value;
class dfe_Overload;

class dfe_FactoryConcat : public dfe_FactoryBuiltin {
public:
    dfe_FactoryConcat();

    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override;
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override;
    // The node of the collected arguments; none when a step fails.
    virtual dfe_Base *BuildTree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                std::vector<dfe_Base *> &args) = 0;

protected:
    ~dfe_FactoryConcat() = default;
};

// The row of the pairwise fold over string's rows: start with the first
// argument's class; each next argument selects the row for (current class,
// its class), whose result class becomes the current one; one argument
// folds as (x1, x1). Over the argument nodes, over the domains derived from
// the parse tree's arguments (none when one cannot be derived), or over the
// values' types. None when a pair selects no row.
const dfe_Overload *concat_fold_nodes(const a_dfe_meta *meta, const std::vector<dfe_Base *> &args);
const dfe_Overload *concat_fold_parse(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse);
const dfe_Overload *concat_fold_values(const a_dfe_meta *meta, const std::vector<a_value> &values);

// Every argument of the call built in order, an argument written with an
// AS name built from its expression; false when one fails.
bool concat_collect_args(dfe_ExprBuilder *builder, const pa_Node *parse, std::vector<dfe_Base *> *args);

// The balanced tree (concat_build_tree) of two-argument calls through the
// row, each made by the node creator with the result domain; each member
// finished before it is joined; one argument x joins (x, NULL of x's
// domain). None when a member is missing or an error is pending.
dfe_Base *concat_tree_of_nodes(dfe_ExprBuilder *builder, dfe_NodeCreator creator, const a_dfe_meta *meta,
                               const dfe_Overload *row, const pa_Node *parse, std::vector<dfe_Base *> &args,
                               const a_dfe_domain &domain);

// The named-argument pairing of the XML constructions (xml_factories.cpp):
// the call's arguments as (name constant, value) pairs, in the call's
// order; with the parse node's stands-apart mark (xmlgen's template) the
// first argument is entry 0 and its names are not encoded as XML names.
// False with the error raised: -907 for a value without a name, -250 for
// a name over 128 characters.
bool xml_name_value_pairs(dfe_Factory *factory, dfe_ExprBuilder *builder, std::vector<dfe_Base *> &args,
                          const pa_Node *parse);
