// The writer's transaction log records (see dml_redo.h).
#include "engine/exec/dml_redo.h"

#include "engine/exec/dml_writer.h"

bool dml_redo_insert(DMLRowWriter *w) {
    (void)w;
    return true;
}
bool dml_redo_delete(DMLRowWriter *w) {
    (void)w;
    return true;
}
bool dml_redo_update(DMLRowWriter *w) {
    (void)w;
    return true;
}
