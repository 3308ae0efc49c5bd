// The FOR XML builder (see for_xml.h): the RAW, AUTO and EXPLICIT forms,
// their common writing of names and values, and the table of live builders
// the handles name.
#include "engine/xml/for_xml.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/builtins/value_conversion.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/xml/xml_text.h"
#include "utils/config/base64.h"
#include "utils/streams/ut_stream.h"

namespace {

// Error rows.
enum : int {
    ERR_EMPTY_NAME = 246,       // -888
    ERR_BAD_TAG = 237,          // -897
    ERR_BAD_DIRECTIVE = 236,    // -898
    ERR_FIRST_COLUMNS = 235,    // -899
    ERR_PARENT_NOT_OPEN = 234,  // -900
    ERR_TAG_WITHOUT_COLUMN = 233,  // -901
    ERR_TOO_FEW_COLUMNS = 232,  // -902
    ERR_CDATA_ATTRIBUTE = 231,  // -903
    ERR_NOT_SUPPORTED = 656,    // -134
};
enum : int { CLASS_STRING = 12, CLASS_BINARY = 14, CLASS_RID = 19, CLASS_XML = 21 };
enum : uint32_t { OUTPUT_FIRST_ROOM = 255, BASE64_CHUNK = 3 * 1024 };

dfm_CallFrame *frame_of(void *frame) { return static_cast<dfm_CallFrame *>(frame); }
void *connection_of(dfm_CallFrame *f) { return f->eval_context != nullptr ? f->eval_context->connection : nullptr; }
const void *heap_of(dfm_CallFrame *f) { return f->eval_context != nullptr ? f->eval_context->allocator : nullptr; }

// The bytes of a string value (whole).
std::string bytes_of(a_string *s) {
    std::string out(s->length, '\0');
    if (s->length != 0) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

// A column value as the builder keeps and compares it.
struct Saved {
    bool null = true;
    std::string bytes;
};

class ForXML {
public:
    ForXML(dfm_CallFrame *frame, uint16_t mode) : mode_(mode), connection_(connection_of(frame)), heap_(heap_of(frame)) {}
    virtual ~ForXML() {
        CloseStream();
        if (result_ != nullptr) dbstr_release(result_);
    }
    ForXML(const ForXML &) = delete;
    ForXML &operator=(const ForXML &) = delete;

    // The construction's part that may fail (an error is then pending).
    bool Start(dfm_CallFrame *frame) {
        const Connection *c = static_cast<const Connection *>(connection_);
        omit_nulls_ = c == nullptr || opt_get(&c->options, OPT_FOR_XML_NULL_TREATMENT) == 0;
        columns_ = (frame->ArgCount() - 1) / 2;
        if (!MakeNames(frame)) return false;
        // The text is written on the shared heap, never on the statement's:
        // a builder whose statement ended without taking its text lives on
        // with its connection, beyond the statement's heap.
        result_ = dbstr_new_temp(nullptr, OUTPUT_FIRST_ROOM, 1, nullptr, nullptr, false);
        if (result_ != nullptr) out_ = result_->open_ostream(&storage_, connection_);
        if (out_ == nullptr) return false;
        if (mode_ & FORXML_ROOT) Write("<rowset>");
        return !err_pending();
    }
    virtual bool AddRow(dfm_CallFrame *frame) = 0;
    // The text, handed over (none when the stream failed).
    a_string *Finish() {
        CloseOpen();
        if (mode_ & FORXML_ROOT) Write("</rowset>");
        const bool failed = out_ == nullptr || out_->Failed();
        CloseStream();
        if (failed || err_pending()) return nullptr;
        a_string *s = result_;
        result_ = nullptr;
        return s;
    }
    const void *Heap() const { return heap_; }
    // Values converted for writing go on the heap of the row's call.
    void UseHeapOf(dfm_CallFrame *frame) { heap_ = heap_of(frame); }

protected:
    // Every column's encoded name (RAW and AUTO); EXPLICIT reads its own.
    virtual bool MakeNames(dfm_CallFrame *frame) {
        names_.resize(columns_);
        for (uint32_t k = 0; k < columns_; ++k) {
            std::string name;
            if (!NameArg(frame, k, &name)) return false;
            names_[k] = xml_encode_column_name(reinterpret_cast<const uint8_t *>(name.data()), name.size());
            if (names_[k].empty()) {
                err_raise1(ERR_EMPTY_NAME, "The empty string is not a valid XML element name");
                return false;
            }
        }
        return true;
    }
    // The text of column k's name argument.
    bool NameArg(dfm_CallFrame *frame, uint32_t k, std::string *name) {
        const a_value *v = frame->GetArg(1 + 2 * k);
        a_string *s = v->null ? nullptr : val_string(*v);
        *name = s != nullptr ? bytes_of(s) : std::string();
        return true;
    }
    const a_value &Value(dfm_CallFrame *frame, uint32_t k) const { return *frame->GetArg(2 + 2 * k); }
    virtual void CloseOpen() {}

    void Write(const char *text) { Write(text, strlen(text)); }
    void Write(const void *p, size_t n) { Put(p, n); }
    void Write(const std::string &s) { Write(s.data(), s.size()); }

    // One column value: left out (NULL under Omit), as an element or as an
    // attribute.
    void WriteValue(const std::string &name, const a_value &v, bool element) {
        if (v.null && omit_nulls_) return;
        if (element) {
            Write("<");
            Write(name);
            if (v.null) {
                Write("/>");
                return;
            }
            Write(">");
            WriteText(v, false);
            Write("</");
            Write(name);
            Write(">");
            return;
        }
        Write(" ");
        Write(name);
        Write("=\"");
        if (!v.null) WriteText(v, true);
        Write("\"");
    }

    // The value's text by its class: NULL nothing; xml copied unless
    // escaping is forced; binary in Base64 without line breaks; any other
    // escaped (a value that is not a string converted to one first).
    void WriteText(const a_value &v, bool force_escape) {
        if (v.null) return;
        const int cls = val_class_of_domain(v.domain);
        if (cls == CLASS_XML && !force_escape) {
            if (a_string *s = val_string(v)) dbstr_copy_to_ostream(out_, s, s->length);
            return;
        }
        if (cls == CLASS_BINARY) {
            if (a_string *s = val_string(v)) WriteBase64(s);
            return;
        }
        a_value text;
        val_init(text);
        val_copy(text, v);
        a_string *s = val_string(text);
        if (s == nullptr && val_convert_by_cast(text, CLASS_STRING, heap_)) s = val_string(text);
        if (s != nullptr) {
            DbStringReader in(s);
            xml_escape_text(in.get(), out_);
        }
        val_release(text);
    }
    // The value's bytes as they are (the xml directives and CDATA).
    void WriteRaw(const a_value &v) {
        if (v.null) return;
        a_value text;
        val_init(text);
        val_copy(text, v);
        a_string *s = val_string(text);
        if (s == nullptr && val_convert_by_cast(text, CLASS_STRING, heap_)) s = val_string(text);
        if (s != nullptr) dbstr_copy_to_ostream(out_, s, s->length);
        val_release(text);
    }
    void WriteBase64(a_string *s) {
        uint8_t in[BASE64_CHUNK];
        char encoded[BASE64_CHUNK / 3 * 4];
        for (uint32_t at = 0; at < s->length;) {
            const uint32_t want = s->length - at < BASE64_CHUNK ? s->length - at : BASE64_CHUNK;
            const uint32_t got = dbstr_read(s, at, in, want);
            if (got == 0) return;
            const long n = b64_encode_block(encoded, in, got, 0);
            if (n > 0) Write(encoded, size_t(n));
            at += got;
        }
    }

    uint16_t mode_;
    bool omit_nulls_ = true;
    uint32_t columns_ = 0;
    std::vector<std::string> names_;

private:
    void Put(const void *p, size_t n) {
        if (out_ != nullptr && n != 0) ut_write_inline(out_, p, unsigned(n));
    }
    void CloseStream() {
        if (out_ == nullptr) return;
        out_->~IDbOStream();
        out_ = nullptr;
    }

    void *connection_;
    const void *heap_;
    DbTempString *result_ = nullptr;

protected:
    IDbOStream *out_ = nullptr;

private:
    a_dbstr_stream_storage storage_;
};

// RAW: one row element per row.
class ForXMLRaw final : public ForXML {
public:
    using ForXML::ForXML;
    bool AddRow(dfm_CallFrame *frame) override {
        const bool elements = (mode_ & FORXML_ELEMENTS) != 0;
        Write(elements ? "<row>" : "<row");
        for (uint32_t k = 0; k < columns_; ++k) WriteValue(names_[k], Value(frame, k), elements);
        Write(elements ? "</row>" : "/>");
        return !err_pending();
    }
};

// AUTO: one element per table group, nested in the groups' order; a group
// is opened again when one of its values changed, and every group after it
// with it.
class ForXMLAuto final : public ForXML {
public:
    using ForXML::ForXML;
    bool AddRow(dfm_CallFrame *frame) override {
        if (groups_.empty()) FindGroups(frame);
        if (saved_.empty()) saved_.resize(columns_);
        const bool elements = (mode_ & FORXML_ELEMENTS) != 0;
        std::vector<bool> changed(groups_.size(), false);
        for (size_t g = 0; g < groups_.size(); ++g) {
            changed[g] = g + 1 == groups_.size();
            for (uint32_t k = First(frame, g); k < End(g); ++k) {
                const a_value &v = Value(frame, k);
                Saved now;
                now.null = v.null != 0;
                if (!now.null) now.bytes = TextOf(v);
                if (now.null != saved_[k].null || now.bytes != saved_[k].bytes) {
                    changed[g] = true;
                    saved_[k] = std::move(now);
                }
            }
        }
        // A group opens when its values changed, and also when it is not
        // open: on the first row, and after an enclosing group opened again
        // (which closed it), so every row's values of every table appear
        // under the elements they belong to.
        for (size_t g = 0; g < groups_.size(); ++g)
            if (changed[g] || !open_[g]) Open(frame, g, elements);
        return !err_pending();
    }

private:
    // The group starts: the columns whose value is a record-id marker; the
    // first group starts at the first column.
    void FindGroups(dfm_CallFrame *frame) {
        for (uint32_t k = 0; k < columns_; ++k)
            if (k == 0 || val_class_of_domain(Value(frame, k).domain) == CLASS_RID) groups_.push_back(k);
        open_.assign(groups_.size(), false);
        pending_.assign(groups_.size(), false);
    }
    uint32_t End(size_t g) const { return g + 1 < groups_.size() ? groups_[g + 1] : columns_; }
    // Group g's first value column: after its marker (whose name is the
    // table's element name); the first group without a marker starts at
    // a column of its own.
    uint32_t First(dfm_CallFrame *frame, size_t g) const {
        return val_class_of_domain(Value(frame, groups_[g]).domain) == CLASS_RID ? groups_[g] + 1 : groups_[g];
    }
    static std::string TextOf(const a_value &v) {
        a_string *s = val_string(v);
        if (s != nullptr) return bytes_of(s);
        return std::string(reinterpret_cast<const char *>(&v.word0), sizeof v.word0) +
               std::string(reinterpret_cast<const char *>(&v.word1), sizeof v.word1);
    }
    void Open(dfm_CallFrame *frame, size_t g, bool elements) {
        for (size_t h = g; h-- > 0;)
            if (open_[h] && pending_[h]) {
                Write(">");
                pending_[h] = false;
                break;
            }
        CloseFrom(g);
        Write("<");
        Write(names_[groups_[g]]);
        if (elements)
            Write(">");
        else
            pending_[g] = true;
        open_[g] = true;
        for (uint32_t k = First(frame, g); k < End(g); ++k) WriteValue(names_[k], Value(frame, k), elements);
    }
    void CloseFrom(size_t g) {
        bool innermost = true;
        for (size_t h = groups_.size(); h-- > g;) {
            if (!open_[h]) continue;
            if (innermost && pending_[h]) {
                Write("/>");
                pending_[h] = false;
            } else {
                if (pending_[h]) Write(">");
                pending_[h] = false;
                Write("</");
                Write(names_[groups_[h]]);
                Write(">");
            }
            innermost = false;
            open_[h] = false;
        }
    }
    void CloseOpen() override { CloseFrom(0); }

    std::vector<uint32_t> groups_;
    std::vector<bool> open_, pending_;
    std::vector<Saved> saved_;
};

// EXPLICIT: the universal table.
class ForXMLExplicit final : public ForXML {
public:
    using ForXML::ForXML;
    bool AddRow(dfm_CallFrame *frame) override {
        uint32_t tag = 0, parent = 0;
        if (!TagOf(Value(frame, 0), true, &tag) || !TagOf(Value(frame, 1), false, &parent)) return false;
        if (!CloseUntil(parent) && parent != 0) {
            err_raise1(ERR_PARENT_NOT_OPEN, std::to_string(parent).c_str());
            return false;
        }
        if (!start_closed_) Write(">");
        stack_.push_back(uint8_t(tag));
        return WriteElement(frame, tag);
    }

private:
    enum : uint8_t { D_ID = 0, D_IDREF = 1, D_IDREFS = 2, D_HIDE = 3, D_ELEMENT = 4, D_XML = 5, D_CDATA = 7,
                     D_TEXT = 8, D_XML_TEXT = 9, D_ATTRIBUTE = 10 };
    struct Column {
        uint8_t tag = 0;
        uint8_t directive = D_TEXT;
        std::string element, attribute;
    };

    bool MakeNames(dfm_CallFrame *frame) override {
        if (columns_ < 3) {
            err_raise(ERR_TOO_FEW_COLUMNS);
            return false;
        }
        std::string name;
        NameArg(frame, 0, &name);
        if (strcasecmp(name.c_str(), "Tag") != 0 || name.size() != 3) {
            err_raise1(ERR_FIRST_COLUMNS, "First column must be named 'Tag'");
            return false;
        }
        NameArg(frame, 1, &name);
        if (strcasecmp(name.c_str(), "Parent") != 0 || name.size() != 6) {
            err_raise1(ERR_FIRST_COLUMNS, "Second column must be named 'Parent'");
            return false;
        }
        data_.resize(columns_ - 2);
        for (uint32_t k = 2; k < columns_; ++k) {
            NameArg(frame, k, &name);
            if (!Split(name, &data_[k - 2])) return false;
        }
        return true;
    }

    // ElementName!TagNumber!AttributeName!Directive.
    static bool Split(const std::string &name, Column *c) {
        std::string part[4];
        size_t at = 0;
        for (int i = 0; i < 4 && at <= name.size(); ++i) {
            const size_t bang = name.find('!', at);
            part[i] = name.substr(at, bang == std::string::npos ? std::string::npos : bang - at);
            at = bang == std::string::npos ? name.size() + 1 : bang + 1;
        }
        c->element = Encode(part[0]);
        if (c->element.empty()) {
            err_raise1(ERR_EMPTY_NAME, "The empty string is not a valid XML element name");
            return false;
        }
        if (part[1].empty()) {
            err_raise1(ERR_BAD_TAG, "");
            return false;
        }
        char *end = nullptr;
        const long tag = part[1].size() <= 3 ? strtol(part[1].c_str(), &end, 10) : -1;
        if (end == nullptr || *end != 0 || tag < 1 || tag > 255 || !isdigit(uint8_t(part[1][0]))) {
            err_raise1(ERR_BAD_TAG, part[1].c_str());
            return false;
        }
        c->tag = uint8_t(tag);
        const bool attribute = !part[2].empty();
        if (attribute) c->attribute = Encode(part[2]);
        const std::string &d = part[3];
        auto is = [&](const char *t) { return strcasecmp(d.c_str(), t) == 0 && d.size() == strlen(t); };
        if (d.empty()) {
            c->directive = attribute ? D_ATTRIBUTE : D_TEXT;
        } else if (is("id")) {
            c->directive = attribute ? D_ID : D_TEXT;
        } else if (is("idref")) {
            c->directive = attribute ? D_IDREF : D_TEXT;
        } else if (is("idrefs")) {
            c->directive = attribute ? D_IDREFS : D_TEXT;
        } else if (is("hide")) {
            c->directive = D_HIDE;
        } else if (is("element")) {
            c->directive = attribute ? D_ELEMENT : D_TEXT;
        } else if (is("xml")) {
            c->directive = attribute ? D_XML : D_XML_TEXT;
        } else if (is("cdata")) {
            if (attribute) {
                err_raise(ERR_CDATA_ATTRIBUTE);
                return false;
            }
            c->directive = D_CDATA;
        } else if (is("xmltext")) {
            err_raise1(ERR_NOT_SUPPORTED, "XMLTEXT directive");
            return false;
        } else {
            err_raise1(ERR_BAD_DIRECTIVE, d.c_str());
            return false;
        }
        if ((c->directive == D_ELEMENT || c->directive == D_XML || c->directive <= D_IDREFS ||
             c->directive == D_ATTRIBUTE) &&
            c->attribute.empty()) {
            err_raise1(ERR_EMPTY_NAME, "The empty string is not a valid XML element name");
            return false;
        }
        return true;
    }
    static std::string Encode(const std::string &s) {
        return xml_encode_column_name(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }

    // A row's Tag or Parent: NULL is 0 (a NULL Tag is refused); 1 to 255.
    static bool TagOf(const a_value &v, bool is_tag, uint32_t *out) {
        if (v.null) {
            if (is_tag) {
                err_raise1(ERR_BAD_TAG, "NULL");
                return false;
            }
            *out = 0;
            return true;
        }
        uint32_t n = uint32_t(v.word0);
        if (a_string *s = val_string(v)) {
            const std::string t = bytes_of(s);
            char *end = nullptr;
            const unsigned long parsed = strtoul(t.c_str(), &end, 10);
            n = end != nullptr && *end == 0 && !t.empty() && parsed <= 0xFFFFFFFFul ? uint32_t(parsed) : 0;
        }
        if (n < 1 || n > 255) {
            err_raise1(ERR_BAD_TAG, std::to_string(n).c_str());
            return false;
        }
        *out = n;
        return true;
    }

    const std::string *ElementName(uint32_t tag) const {
        for (const Column &c : data_)
            if (c.tag == tag) return &c.element;
        return nullptr;
    }

    // Closes the open tags above p; true when p is open.
    bool CloseUntil(uint32_t p) {
        while (!stack_.empty()) {
            const uint8_t t = stack_.back();
            if (t == p) return true;
            stack_.pop_back();
            if (start_closed_) {
                Write("</");
                if (const std::string *n = ElementName(t)) Write(*n);
                Write(">");
            } else {
                Write("/>");
            }
            start_closed_ = true;
        }
        return false;
    }
    void CloseOpen() override { CloseUntil(0); }

    bool WriteElement(dfm_CallFrame *frame, uint32_t t) {
        start_closed_ = false;
        bool started = false, any = false;
        for (size_t i = 0; i < data_.size(); ++i) {
            const Column &c = data_[i];
            if (c.tag != t) continue;
            any = true;
            if (!started) {
                Write("<");
                Write(c.element);
                started = true;
            }
            if (c.directive <= D_IDREFS || c.directive == D_ATTRIBUTE)
                WriteValue(c.attribute, Value(frame, uint32_t(i + 2)), false);
        }
        if (!any) {
            err_raise1(ERR_TAG_WITHOUT_COLUMN, std::to_string(t).c_str());
            return false;
        }
        for (size_t i = 0; i < data_.size(); ++i) {
            const Column &c = data_[i];
            if (c.tag != t) continue;
            const uint8_t d = c.directive;
            if (d != D_ELEMENT && d != D_XML && d != D_CDATA && d != D_TEXT && d != D_XML_TEXT) continue;
            if (!start_closed_) {
                Write(">");
                start_closed_ = true;
            }
            const a_value &v = Value(frame, uint32_t(i + 2));
            switch (d) {
            case D_ELEMENT: WriteValue(c.attribute, v, true); break;
            case D_XML: WriteXmlElement(c.attribute, v); break;
            case D_CDATA: WriteCdata(v); break;
            case D_TEXT: WriteText(v, false); break;
            default: WriteRaw(v); break;
            }
        }
        return !err_pending();
    }
    // A sub-element whose value is XML already (copied, not escaped).
    void WriteXmlElement(const std::string &name, const a_value &v) {
        if (v.null && omit_nulls_) return;
        Write("<");
        Write(name);
        if (v.null) {
            Write("/>");
            return;
        }
        Write(">");
        WriteRaw(v);
        Write("</");
        Write(name);
        Write(">");
    }
    // A CDATA section; a "]]>" inside the value ends the section and opens
    // another after its "]]", so the section never closes early.
    void WriteCdata(const a_value &v) {
        Write("<![CDATA[");
        if (!v.null) {
            a_value text;
            val_init(text);
            val_copy(text, v);
            a_string *s = val_string(text);
            if (s == nullptr && val_convert_by_cast(text, CLASS_STRING, Heap())) s = val_string(text);
            if (s != nullptr) {
                const std::string b = bytes_of(s);
                size_t at = 0;
                for (size_t hit; (hit = b.find("]]>", at)) != std::string::npos; at = hit + 2) {
                    Write(b.data() + at, hit + 2 - at);
                    Write("]]><![CDATA[");
                }
                Write(b.data() + at, b.size() - at);
            }
            val_release(text);
        }
        Write("]]>");
    }

    std::vector<Column> data_;
    std::vector<uint8_t> stack_;
    bool start_closed_ = true;
};

// The live builders of one connection by handle. A handle is looked up
// only in the table of the call's own connection, so no handle from another
// session (or a made-up one) reaches a builder; the table and every builder
// left in it (a statement that ended without taking its text) go with the
// connection.
std::atomic<uint32_t> g_live{0};

void destroy(ForXML *x) {
    if (x == nullptr) return;
    delete x;
    g_live.fetch_sub(1);
}

class ForXmlBuilders final : public ConnectionExtension {
public:
    ~ForXmlBuilders() override {
        for (auto &b : builders) destroy(b.second);
    }
    std::mutex mu;
    std::unordered_map<uint64_t, ForXML *> builders;
    uint64_t next = 1;
};

ForXmlBuilders *table_of(void *connection, bool create) {
    Connection *c = static_cast<Connection *>(connection);
    if (c == nullptr) return nullptr;
    if (!c->for_xml_builders && create) c->for_xml_builders.reset(new ForXmlBuilders());
    return static_cast<ForXmlBuilders *>(c->for_xml_builders.get());
}

// The builder of the handle among the connection's; taken out of the table
// when take is set.
ForXML *find(uint64_t handle, void *connection, bool take) {
    ForXmlBuilders *t = table_of(connection, false);
    if (t == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(t->mu);
    auto it = t->builders.find(handle);
    if (it == t->builders.end()) return nullptr;
    ForXML *x = it->second;
    if (take) t->builders.erase(it);
    return x;
}
// The new builder's handle; 0 (the builder destroyed) without a connection.
uint64_t enter(ForXML *x, void *connection) {
    ForXmlBuilders *t = table_of(connection, true);
    if (t == nullptr) {
        destroy(x);
        return 0;
    }
    std::lock_guard<std::mutex> g(t->mu);
    const uint64_t h = t->next++;
    t->builders.emplace(h, x);
    return h;
}

ForXML *make(dfm_CallFrame *frame) {
    const a_value &m = *frame->GetArg(0);
    const uint16_t mode = m.null ? 0 : uint16_t(m.word0);
    g_live.fetch_add(1);
    if (mode & FORXML_MODE_RAW) return new ForXMLRaw(frame, mode);
    if (mode & FORXML_MODE_AUTO) return new ForXMLAuto(frame, mode);
    return new ForXMLExplicit(frame, mode);
}

}  // namespace

uint64_t forxml_accumulate(void *frame_word, uint64_t state) {
    dfm_CallFrame *frame = frame_of(frame_word);
    void *connection = connection_of(frame);
    if (err_pending()) {
        if (state != 0) destroy(find(state, connection, true));
        return 0;
    }
    ForXML *x = nullptr;
    if (state != 0) {
        // A handle that names no builder of this connection: nothing to
        // add to.
        x = find(state, connection, false);
        if (x == nullptr) return 0;
    }
    if (frame->ArgCount() == 0 || frame->ArgCount() % 2 == 0) {
        destroy(find(state, connection, true));
        err_raise(ERR_TOO_FEW_COLUMNS);
        return 0;
    }
    if (x == nullptr) {
        x = make(frame);
        if (!x->Start(frame)) {
            destroy(x);
            return 0;
        }
        state = enter(x, connection);
        if (state == 0) return 0;
    }
    x->UseHeapOf(frame);
    if (!x->AddRow(frame) || err_pending()) {
        destroy(find(state, connection, true));
        return 0;
    }
    return state;
}

a_string *forxml_take_text(uint64_t handle, const void *heap_anchor, void *connection) {
    ForXML *x = handle != 0 ? find(handle, connection, true) : nullptr;
    if (x == nullptr) return nullptr;
    a_string *text = x->Finish();
    destroy(x);
    // The text belongs on the heap of the call that asks for it.
    if (text != nullptr && heap_anchor != nullptr) {
        a_string *copy = dbstr_copy_to_temp(heap_anchor, text);
        dbstr_release(text);
        text = copy;
    }
    return text;
}

void forxml_discard(uint64_t handle, void *connection) { destroy(find(handle, connection, true)); }

uint32_t forxml_live_count() { return g_live.load(); }

void xml_install_for_xml() { dfe_set_forxml_step(&forxml_accumulate); }
