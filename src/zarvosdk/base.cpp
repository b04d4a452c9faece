// zarvosdk.base: the database connector and the SQL agent runner.
#include "../frame/attributes.hpp"
#include "../frame/call.hpp"
#include "../frame/class_builder.hpp"
#include "../frame/containers.hpp"
#include "../frame/conversions.hpp"
#include "../frame/function.hpp"
#include "../frame/imports.hpp"
#include "../frame/module_frame.hpp"

namespace {

using zv::Exact;
using zv::Ref;

#define NAMES(X)                                                                            \
    X(SQLDatabase) X(from_uri) X(create_sql_agent) X(AgentType) X(ZERO_SHOT_REACT_DESCRIPTION) \
    X(db_user) X(db_password) X(db_host) X(db_name) X(db) X(connection_status) X(connected)  \
    X(message) X(llm) X(toolkit) X(verbose) X(agent_type) X(agent_runner) X(error) X(run)     \
    X(DatabaseConnector) X(AgentRunner)

#define TEXTS(X)                                                                          \
    X(scheme, "mysql+pymysql://") X(colon, ":") X(at, "@") X(slash, "/")                  \
    X(success, "Connection successful") X(missing, "All database credentials must be provided") \
    X(no_agent, "Error occurred during initialization.")                                  \
    X(agent_instance, "Agent runner instance:") X(error_occurred, "Error occurred:")      \
    X(not_initialized, "Agent runner is not initialized.")

#define BUILTINS(X) X(print)

struct {
    NAMES(ZV_DECLARE_NAME)
    TEXTS(ZV_DECLARE_TEXT)
} n;

ZV_BUILTINS(BUILTINS);

void make_constants() {
    ZV_INTERN_TABLES(NAMES, TEXTS)
}

void run_top_level(zv::ModuleFrame& frame);

zv::ModuleFrame frame = zv::module_frame([](zv::ModuleDescription& d) {
    d.qualified_name = "zarvosdk.base";
    d.source_file = "src/zarvosdk/base.cpp";
    d.uses_builtins(builtin_table);
    d.constants = make_constants;
    d.body = run_top_level;
});

// DatabaseConnector -----------------------------------------------------------

const zv::Name* const credentials[] = {&n.db_user, &n.db_password, &n.db_host, &n.db_name};

Ref connector_init(PyObject* const* a) {
    PyObject* self = a[0];
    for (int i = 0; i < 4; ++i) zv::setattr(self, *credentials[i], a[i + 1]);
    zv::setattr(self, n.db, Py_None);
    Ref status = zv::dict({{n.connected, Py_False}, {n.message, Py_None}});
    zv::setattr(self, n.connection_status, status);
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
    for (const zv::Name* name : credentials) {
        if (equals_none(zv::getattr(self, *name).get())) return true;
    }
    return false;
}

void set_status(PyObject* self, zv::Borrowed key, zv::Borrowed value) {
    Ref status = zv::getattr(self, n.connection_status);
    zv::setitem(status, key, value);
}

/// "mysql+pymysql://user:password@host/name", nothing escaped.
Ref connection_address(PyObject* self) {
    Ref values[4];
    for (int i = 0; i < 4; ++i)
        values[i] = zv::text(zv::getattr(self, *credentials[i]));
    return zv::concat({n.scheme, values[0], n.colon, values[1], n.at, values[2], n.slash, values[3]});
}

/// Asks the framework for a new database handle and stores it as `db`.
void open_database(PyObject* self) {
    Ref address = connection_address(self);
    Ref database = frame.global(n.SQLDatabase);
    Ref from_uri = zv::getattr(database, n.from_uri);
    Ref handle = zv::call(from_uri, {address});
    zv::setattr(self, n.db, handle);
}

/// Records the text of the exception being handled as the status message.
void record_failure(PyObject* self) {
    zv::Handler handler;
    Ref text = zv::str(handler.value());
    set_status(self, n.message, text);
}

/// Records the missing credential and hands back the status record.
Ref refuse_credentials(PyObject* self) {
    set_status(self, n.message, n.missing);
    return zv::getattr(self, n.connection_status);
}

Ref connector_connect(PyObject* const* a) {
    PyObject* self = a[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
        set_status(self, n.connected, Py_True);
        set_status(self, n.message, n.success);
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, n.connection_status);
}

Ref connector_getdbinstance(PyObject* const* a) {
    PyObject* self = a[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, n.db);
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
    zv::define_method(f, ns, connector_init_def, defaults);
    zv::define_method(f, ns, connector_connect_def);
    zv::define_method(f, ns, connector_getdbinstance_def);
}

// AgentRunner -----------------------------------------------------------------

/// Builds the SQL agent and prints the one status line of the construction.
void build_sql_agent(PyObject* self) {
    Ref factory = frame.global(n.create_sql_agent);
    Ref agent = zv::call(factory, {},
                         {{n.llm, zv::getattr(self, n.llm)},
                          {n.toolkit, zv::getattr(self, n.toolkit)},
                          {n.verbose, zv::getattr(self, n.verbose)},
                          {n.agent_type, zv::getattr(self, n.agent_type)}});
    zv::setattr(self, n.agent_runner, agent);
    if (zv::getattr(self, n.agent_runner).get() == Py_None) {
        zv::call(builtins.print, {n.no_agent});
    } else {
        zv::call(builtins.print, {n.agent_instance, zv::getattr(self, n.agent_runner)});
    }
}

Ref runner_init(PyObject* const* a) {
    PyObject* self = a[0];
    const zv::Name* const attributes[] = {&n.llm, &n.toolkit, &n.verbose, &n.agent_type};
    for (int i = 0; i < 4; ++i) zv::setattr(self, *attributes[i], a[i + 1]);
    zv::setattr(self, n.agent_runner, Py_None);
    zv::setattr(self, n.error, Py_None);
    try {
        build_sql_agent(self);
    } catch (const zv::Error&) {
        zv::Handler handler;
        zv::setattr(self, n.error, handler.value());
        zv::call(builtins.print, {n.error_occurred, handler.value()});
    }
    return Ref::borrow(Py_None);
}

Ref runner_run(PyObject* const* a) {
    PyObject* self = a[0];
    if (zv::truth(zv::getattr(self, n.agent_runner)))
        return zv::call_method(zv::getattr(self, n.agent_runner), n.run, {a[1]});
    zv::call(builtins.print, {n.not_initialized});
    return Ref::borrow(Py_None);
}

const zv::FunctionDef runner_init_def{
    "__init__", "AgentRunner.__init__", nullptr, ZV_HERE, runner_init,
    {{"self"}, {"llm"}, {"toolkit"}, {"verbose"}, {"agent_type"}}};
const zv::FunctionDef runner_run_def{
    "run", "AgentRunner.run", nullptr, ZV_HERE, runner_run, {{"self"}, {"query"}}};

void runner_body(zv::ModuleFrame& f, PyObject* ns) {
    Ref zero_shot = zv::getattr(f.global(n.AgentType), n.ZERO_SHOT_REACT_DESCRIPTION);
    Ref defaults = zv::tuple({Py_True, zero_shot});
    zv::define_method(f, ns, runner_init_def, defaults);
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
    f.set(n.DatabaseConnector, connector.get());
    ZV_LINE(f);
    Ref runner =
        zv::build_class(f, "AgentRunner", "AgentRunner", bases.get(), nullptr, runner_body);
    f.set(n.AgentRunner, runner.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_base() { return zv::init_module(frame); }
