// The factories of the XML constructions (xml_factories.cpp and, for
// xmlagg, xml_agg_factory.cpp), which the XML family's descriptors name,
// and what they share with the string built-in's factory.
#pragma once

class dfe_Base;
class dfe_BuildHeap;
class dfe_ExprBuilder;
class dfe_Factory;

// The escaped form of a value for XML text: an xml value unchanged unless
// `always`; a binary value base64_encode(value); any other
// xml_encode(value). None when the call cannot be built.
dfe_Base *xml_escape_expr(dfe_ExprBuilder *builder, dfe_Base *expr, bool always);

// A new aggregate node in the heap, not yet initialised.
dfe_Base *dfe_new_aggregate_node(dfe_BuildHeap *heap);

dfe_Factory *blt_factory_xml_element();
dfe_Factory *blt_factory_xml_forest();
dfe_Factory *blt_factory_xml_attributes();
dfe_Factory *blt_factory_xml_concat();
dfe_Factory *blt_factory_xml_gen();
dfe_Factory *blt_factory_xml_agg();
dfe_Factory *blt_factory_for_xml();
