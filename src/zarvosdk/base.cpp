// zarvosdk.base: the database connector and the SQL agent runner.
#include <cstring>
#include "../frame/call.hpp"
#include "../frame/class_builder.hpp"
#include "../frame/function.hpp"
#include "../frame/imports.hpp"
#include "../frame/module_frame.hpp"

namespace {

using zv::Exact;
using zv::Ref;

void make_constants();
void run_top_level(zv::ModuleFrame& frame);

const char* const builtin_names[] = {"print"};

zv::ModuleFrame frame = zv::module_frame("base", "zarvosdk.base", "zarvosdk.base",
                                         "init zarvosdk.base", "src/zarvosdk/base.cpp",
                                         builtin_names, make_constants, run_top_level);

PyObject* print() { return frame.builtins[0].get(); }

#define NAMES(X)                                                                            \
    X(SQLDatabase) X(from_uri) X(create_sql_agent) X(AgentType) X(ZERO_SHOT_REACT_DESCRIPTION) \
    X(db_user) X(db_password) X(db_host) X(db_name) X(db) X(connection_status) X(connected)  \
    X(message) X(llm) X(toolkit) X(verbose) X(agent_type) X(agent_runner) X(error) X(run)

struct {
    NAMES(ZV_DECLARE_NAME)
    zv::Persistent scheme, colon, at, slash, empty, success, missing;
    zv::Persistent no_agent, agent_instance, error_occurred, not_initialized;
    zv::Persistent sql_agent_keywords;  // ("llm", "toolkit", "verbose", "agent_type")
} n;

void make_constants() {
    NAMES(ZV_INTERN_NAME)
    zv::intern(n.scheme, "mysql+pymysql://");
    zv::intern(n.colon, ":");
    zv::intern(n.at, "@");
    zv::intern(n.slash, "/");
    zv::intern(n.empty, "");
    zv::intern(n.success, "Connection successful");
    zv::intern(n.missing, "All database credentials must be provided");
    zv::intern(n.no_agent, "Error occurred during initialization.");
    zv::intern(n.agent_instance, "Agent runner instance:");
    zv::intern(n.error_occurred, "Error occurred:");
    zv::intern(n.not_initialized, "Agent runner is not initialized.");
    n.sql_agent_keywords.set(
        zv::tuple({n.llm.get(), n.toolkit.get(), n.verbose.get(), n.agent_type.get()}));
}

// DatabaseConnector -----------------------------------------------------------

const zv::Persistent* const credentials[] = {&n.db_user, &n.db_password, &n.db_host, &n.db_name};

Ref connector_init(PyObject* const* a) {
    PyObject* self = a[0];
    for (int i = 0; i < 4; ++i) zv::setattr(self, credentials[i]->get(), a[i + 1]);
    zv::setattr(self, n.db.get(), Py_None);
    Ref status = zv::own(PyDict_New());
    zv::check(PyDict_SetItem(status.get(), n.connected.get(), Py_False));
    zv::check(PyDict_SetItem(status.get(), n.message.get(), Py_None));
    zv::setattr(self, n.connection_status.get(), status.get());
    return Ref::borrow(Py_None);
}

/// `None == value` by the host's comparison. None answers for itself, and a
/// str, which cannot compare with None, is unequal; any other value may answer
/// through its own reflected comparison, so the host compares.
bool equals_none(PyObject* value) {
    if (value == Py_None) return true;
    if (PyUnicode_CheckExact(value)) return false;
    Ref equal = zv::own(PyObject_RichCompare(Py_None, value, Py_EQ));
    return zv::truth(equal.get());
}

/// True when a credential equals None (None on the left of the comparison).
bool credential_missing(PyObject* self) {
    for (const zv::Persistent* name : credentials) {
        if (equals_none(zv::getattr(self, name->get()).get())) return true;
    }
    return false;
}

void set_status(PyObject* self, PyObject* key, PyObject* value) {
    Ref status = zv::getattr(self, n.connection_status.get());
    zv::setitem(status.get(), key, value);
}

/// The text of a value inside the address: a str as it is, anything else formatted.
Ref address_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return zv::own(PyObject_Format(value, n.empty.get()));
}

/// The texts joined end to end in one new text, without the tuple that the
/// host's join takes. Parts stored as wide as the result are copied as bytes.
Ref concatenate(PyObject* const* texts, int count) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (int i = 0; i < count; ++i) {
        Py_ssize_t part = PyUnicode_GetLength(texts[i]);  // also readies the text
        if (part < 0) zv::raise();
        length += part;
        Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(texts[i]);
        if (max_char > widest) widest = max_char;
    }
    Ref result = zv::own(PyUnicode_New(length, widest));
    int kind = PyUnicode_KIND(result.get());
    char* data = static_cast<char*>(PyUnicode_DATA(result.get()));
    Py_ssize_t at = 0;
    for (int i = 0; i < count; ++i) {
        Py_ssize_t part = PyUnicode_GET_LENGTH(texts[i]);
        if (static_cast<int>(PyUnicode_KIND(texts[i])) == kind)
            std::memcpy(data + at * kind, PyUnicode_DATA(texts[i]), part * kind);
        else if (PyUnicode_CopyCharacters(result.get(), at, texts[i], 0, part) < 0)
            zv::raise();
        at += part;
    }
    return result;
}

/// "mysql+pymysql://user:password@host/name", nothing escaped.
Ref connection_address(PyObject* self) {
    Ref values[4];
    for (int i = 0; i < 4; ++i)
        values[i] = address_text(zv::getattr(self, credentials[i]->get()).get());
    PyObject* const parts[] = {n.scheme.get(), values[0].get(), n.colon.get(), values[1].get(),
                               n.at.get(),     values[2].get(), n.slash.get(), values[3].get()};
    return concatenate(parts, 8);
}

/// Asks the framework for a new database handle and stores it as `db`.
void open_database(PyObject* self) {
    Ref address = connection_address(self);
    Ref database = frame.global(n.SQLDatabase.get());
    Ref from_uri = zv::getattr(database.get(), n.from_uri.get());
    Ref handle = zv::call(from_uri.get(), {address.get()});
    zv::setattr(self, n.db.get(), handle.get());
}

/// Records the text of the exception being handled as the status message.
void record_failure(PyObject* self) {
    zv::Handler handler;
    Ref text = zv::str(handler.value());
    set_status(self, n.message.get(), text.get());
}

/// Records the missing credential and hands back the status record.
Ref refuse_credentials(PyObject* self) {
    set_status(self, n.message.get(), n.missing.get());
    return zv::getattr(self, n.connection_status.get());
}

Ref connector_connect(PyObject* const* a) {
    PyObject* self = a[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
        set_status(self, n.connected.get(), Py_True);
        set_status(self, n.message.get(), n.success.get());
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, n.connection_status.get());
}

Ref connector_getdbinstance(PyObject* const* a) {
    PyObject* self = a[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, n.db.get());
}

const zv::FunctionDef connector_init_def{
    "__init__", "DatabaseConnector.__init__", nullptr, ZV_HERE, connector_init,
    {{"self"}, {"db_user"}, {"db_password"}, {"db_host"}, {"db_name"}}};
const zv::FunctionDef connector_connect_def{
    "connect", "DatabaseConnector.connect", nullptr, ZV_HERE, connector_connect, {{"self"}}};
const zv::FunctionDef connector_getdbinstance_def{
    "getdbinstance", "DatabaseConnector.getdbinstance", nullptr, ZV_HERE, connector_getdbinstance,
    {{"self"}}};

void connector_body(zv::ModuleFrame& f, PyObject* ns) {
    Ref defaults = zv::tuple({Py_None, Py_None, Py_None, Py_None});
    zv::define_method(f, ns, connector_init_def, defaults.get());
    zv::define_method(f, ns, connector_connect_def);
    zv::define_method(f, ns, connector_getdbinstance_def);
}

// AgentRunner -----------------------------------------------------------------

/// Builds the SQL agent and prints the one status line of the construction.
void build_sql_agent(PyObject* self) {
    Ref factory = frame.global(n.create_sql_agent.get());
    Ref llm = zv::getattr(self, n.llm.get());
    Ref toolkit = zv::getattr(self, n.toolkit.get());
    Ref verbose = zv::getattr(self, n.verbose.get());
    Ref agent_type = zv::getattr(self, n.agent_type.get());
    Ref agent = zv::call(factory.get(), {llm.get(), toolkit.get(), verbose.get(), agent_type.get()},
                         n.sql_agent_keywords.get());
    zv::setattr(self, n.agent_runner.get(), agent.get());
    if (zv::getattr(self, n.agent_runner.get()).get() == Py_None) {
        zv::call(print(), {n.no_agent.get()});
    } else {
        Ref built = zv::getattr(self, n.agent_runner.get());
        zv::call(print(), {n.agent_instance.get(), built.get()});
    }
}

Ref runner_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* const attributes[] = {n.llm.get(), n.toolkit.get(), n.verbose.get(),
                                    n.agent_type.get()};
    for (int i = 0; i < 4; ++i) zv::setattr(self, attributes[i], a[i + 1]);
    zv::setattr(self, n.agent_runner.get(), Py_None);
    zv::setattr(self, n.error.get(), Py_None);
    try {
        build_sql_agent(self);
    } catch (const zv::Error&) {
        zv::Handler handler;
        zv::setattr(self, n.error.get(), handler.value());
        zv::call(print(), {n.error_occurred.get(), handler.value()});
    }
    return Ref::borrow(Py_None);
}

Ref runner_run(PyObject* const* a) {
    PyObject* self = a[0];
    Ref agent = zv::getattr(self, n.agent_runner.get());
    if (zv::truth(agent.get())) {
        Ref current = zv::getattr(self, n.agent_runner.get());
        return zv::call_method(current.get(), n.run.get(), {a[1]});
    }
    zv::call(print(), {n.not_initialized.get()});
    return Ref::borrow(Py_None);
}

const zv::FunctionDef runner_init_def{
    "__init__", "AgentRunner.__init__", nullptr, ZV_HERE, runner_init,
    {{"self"}, {"llm"}, {"toolkit"}, {"verbose"}, {"agent_type"}}};
const zv::FunctionDef runner_run_def{
    "run", "AgentRunner.run", nullptr, ZV_HERE, runner_run, {{"self"}, {"query"}}};

void runner_body(zv::ModuleFrame& f, PyObject* ns) {
    Ref agent_types = f.global(n.AgentType.get());
    Ref zero_shot = zv::getattr(agent_types.get(), n.ZERO_SHOT_REACT_DESCRIPTION.get());
    Ref defaults = zv::tuple({Py_True, zero_shot.get()});
    zv::define_method(f, ns, runner_init_def, defaults.get());
    zv::define_method(f, ns, runner_run_def);
}

// Top level -------------------------------------------------------------------

void run_top_level(zv::ModuleFrame& f) {
    ZV_LINE(f), zv::import_from(f, "langchain.agents", {"create_sql_agent"});
    ZV_LINE(f), zv::import_from(f, "langchain.agents.agent_toolkits", {"SQLDatabaseToolkit"});
    ZV_LINE(f), zv::import_from(f, "langchain.sql_database", {"SQLDatabase"});
    ZV_LINE(f), zv::import_from(f, "langchain.llms.openai", {"OpenAI"});
    ZV_LINE(f), zv::import_from(f, "langchain.agents", {"AgentExecutor"});
    ZV_LINE(f), zv::import_from(f, "langchain.agents.agent_types", {"AgentType"});
    ZV_LINE(f), zv::import_from(f, "langchain.chat_models", {"ChatOpenAI"});
    ZV_LINE(f), zv::import_from(f, "sqlalchemy", {"create_engine"});
    ZV_LINE(f), zv::import_plain(f, "os", "os");
    ZV_LINE(f), zv::import_star(f, "langchain.agents");
    ZV_LINE(f), zv::import_from(f, "langchain.llms", {"OpenAI"});
    ZV_LINE(f), zv::import_from(f, "langchain.sql_database", {"SQLDatabase"});
    ZV_LINE(f), zv::import_plain(f, "pymysql", "pymysql");
    Ref bases = zv::own(PyTuple_New(0));
    ZV_LINE(f);
    Ref connector = zv::build_class(f, "DatabaseConnector", "DatabaseConnector", bases.get(),
                                    nullptr, connector_body);
    f.set("DatabaseConnector", connector.get());
    ZV_LINE(f);
    Ref runner =
        zv::build_class(f, "AgentRunner", "AgentRunner", bases.get(), nullptr, runner_body);
    f.set("AgentRunner", runner.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_base() { return zv::init_module(frame); }
