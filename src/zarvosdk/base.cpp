// zarvosdk.base: the database connector and the SQL agent runner.
#include "../frame/attributes.hpp"
#include "../frame/call.hpp"
#include "../frame/class_builder.hpp"
#include "../frame/containers.hpp"
#include "../frame/conversions.hpp"
#include "../frame/function.hpp"
#include "../frame/imports.hpp"
#include "../frame/module_state.hpp"
#include "moved_names.hpp"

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
} names;

ZV_BUILTINS(BUILTINS);

void make_constants() {
    ZV_INTERN_TABLES(NAMES, TEXTS)
}

void run_top_level(zv::ModuleState& state);

zv::ModuleState module_state = zv::define_module([](zv::ModuleDescription& description) {
    description.qualified_name = "zarvosdk.base";
    description.source_file = "src/zarvosdk/base.cpp";
    description.finds_moved_names(zarvosdk::moved_names);
    description.uses_builtins(builtin_table);
    description.constants = make_constants;
    description.body = run_top_level;
});

// DatabaseConnector -----------------------------------------------------------

const zv::Name* const credentials[] = {&names.db_user, &names.db_password, &names.db_host, &names.db_name};

Ref connector_init(PyObject* const* args) {
    PyObject* self = args[0];
    for (int i = 0; i < 4; ++i) zv::setattr(self, *credentials[i], args[i + 1]);
    zv::setattr(self, names.db, Py_None);
    Ref status = zv::dict({{names.connected, Py_False}, {names.message, Py_None}});
    zv::setattr(self, names.connection_status, status);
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
    Ref status = zv::getattr(self, names.connection_status);
    zv::setitem(status, key, value);
}

/// "mysql+pymysql://user:password@host/name", nothing escaped.
Ref connection_address(PyObject* self) {
    Ref values[4];
    for (int i = 0; i < 4; ++i)
        values[i] = zv::text(zv::getattr(self, *credentials[i]));
    return zv::concat({names.scheme, values[0], names.colon, values[1], names.at, values[2], names.slash, values[3]});
}

/// Asks the framework for a new database handle and stores it as `db`.
void open_database(PyObject* self) {
    Ref address = connection_address(self);
    Ref database = module_state.global(names.SQLDatabase);
    Ref from_uri = zv::getattr(database, names.from_uri);
    Ref handle = zv::call(from_uri, {address});
    zv::setattr(self, names.db, handle);
}

/// Records the text of the exception being handled as the status message.
void record_failure(PyObject* self) {
    zv::Handler handler;
    Ref text = zv::str(handler.value());
    set_status(self, names.message, text);
}

/// Records the missing credential and hands back the status record.
Ref refuse_credentials(PyObject* self) {
    set_status(self, names.message, names.missing);
    return zv::getattr(self, names.connection_status);
}

Ref connector_connect(PyObject* const* args) {
    PyObject* self = args[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
        set_status(self, names.connected, Py_True);
        set_status(self, names.message, names.success);
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, names.connection_status);
}

Ref connector_getdbinstance(PyObject* const* args) {
    PyObject* self = args[0];
    if (credential_missing(self)) return refuse_credentials(self);
    try {
        open_database(self);
    } catch (const zv::Error&) {
        record_failure(self);
    }
    return zv::getattr(self, names.db);
}

const zv::FunctionDef connector_init_def{
    "__init__", "DatabaseConnector.__init__", nullptr, ZV_HERE, connector_init,
    {{"self"}, {"db_user"}, {"db_password"}, {"db_host"}, {"db_name"}}};
const zv::FunctionDef connector_connect_def{
    "connect", "DatabaseConnector.connect", nullptr, ZV_HERE, connector_connect, {{"self"}}};
// One word, on purpose: the name applications call.
const zv::FunctionDef connector_getdbinstance_def{
    "getdbinstance", "DatabaseConnector.getdbinstance", nullptr, ZV_HERE, connector_getdbinstance,
    {{"self"}}};

void connector_body(zv::ModuleState& state, PyObject* ns) {
    Ref defaults = zv::tuple({Py_None, Py_None, Py_None, Py_None});
    zv::define_method(state, ns, connector_init_def, defaults);
    zv::define_method(state, ns, connector_connect_def);
    zv::define_method(state, ns, connector_getdbinstance_def);
}

// AgentRunner -----------------------------------------------------------------

/// Builds the SQL agent and prints the one status line of the construction.
void build_sql_agent(PyObject* self) {
    Ref factory = module_state.global(names.create_sql_agent);
    Ref agent = zv::call(factory, {},
                         {{names.llm, zv::getattr(self, names.llm)},
                          {names.toolkit, zv::getattr(self, names.toolkit)},
                          {names.verbose, zv::getattr(self, names.verbose)},
                          {names.agent_type, zv::getattr(self, names.agent_type)}});
    zv::setattr(self, names.agent_runner, agent);
    if (zv::getattr(self, names.agent_runner).get() == Py_None) {
        zv::call(builtins.print, {names.no_agent});
    } else {
        zv::call(builtins.print, {names.agent_instance, zv::getattr(self, names.agent_runner)});
    }
}

Ref runner_init(PyObject* const* args) {
    PyObject* self = args[0];
    const zv::Name* const attributes[] = {&names.llm, &names.toolkit, &names.verbose, &names.agent_type};
    for (int i = 0; i < 4; ++i) zv::setattr(self, *attributes[i], args[i + 1]);
    zv::setattr(self, names.agent_runner, Py_None);
    zv::setattr(self, names.error, Py_None);
    try {
        build_sql_agent(self);
    } catch (const zv::Error&) {
        zv::Handler handler;
        zv::setattr(self, names.error, handler.value());
        zv::call(builtins.print, {names.error_occurred, handler.value()});
    }
    return Ref::borrow(Py_None);
}

Ref runner_run(PyObject* const* args) {
    PyObject* self = args[0];
    if (zv::truth(zv::getattr(self, names.agent_runner)))
        return zv::call_method(zv::getattr(self, names.agent_runner), names.run, {args[1]});
    zv::call(builtins.print, {names.not_initialized});
    return Ref::borrow(Py_None);
}

const zv::FunctionDef runner_init_def{
    "__init__", "AgentRunner.__init__", nullptr, ZV_HERE, runner_init,
    {{"self"}, {"llm"}, {"toolkit"}, {"verbose"}, {"agent_type"}}};
const zv::FunctionDef runner_run_def{
    "run", "AgentRunner.run", nullptr, ZV_HERE, runner_run, {{"self"}, {"query"}}};

void runner_body(zv::ModuleState& state, PyObject* ns) {
    Ref zero_shot = zv::getattr(state.global(names.AgentType), names.ZERO_SHOT_REACT_DESCRIPTION);
    Ref defaults = zv::tuple({Py_True, zero_shot});
    zv::define_method(state, ns, runner_init_def, defaults);
    zv::define_method(state, ns, runner_run_def);
}

// Top level -------------------------------------------------------------------

void run_top_level(zv::ModuleState& state) {
    ZV_LINE(state), zv::import_from(state, "langchain.agents", {"create_sql_agent"});
    ZV_LINE(state), zv::import_from(state, "langchain.agents.agent_toolkits", {"SQLDatabaseToolkit"});
    ZV_LINE(state), zv::import_from(state, "langchain.sql_database", {"SQLDatabase"});
    ZV_LINE(state), zv::import_from(state, "langchain.llms.openai", {"OpenAI"});
    ZV_LINE(state), zv::import_from(state, "langchain.agents", {"AgentExecutor"});
    ZV_LINE(state), zv::import_from(state, "langchain.agents.agent_types", {"AgentType"});
    ZV_LINE(state), zv::import_from(state, "langchain.chat_models", {"ChatOpenAI"});
    ZV_LINE(state), zv::import_from(state, "sqlalchemy", {"create_engine"});
    ZV_LINE(state), zv::import_plain(state, "os", "os");
    ZV_LINE(state), zv::import_star(state, "langchain.agents");
    ZV_LINE(state), zv::import_from(state, "langchain.llms", {"OpenAI"});
    ZV_LINE(state), zv::import_from(state, "langchain.sql_database", {"SQLDatabase"});
    ZV_LINE(state), zv::import_plain(state, "pymysql", "pymysql");
    Ref bases = zv::own(PyTuple_New(0));
    ZV_LINE(state);
    Ref connector = zv::build_class(state, "DatabaseConnector", "DatabaseConnector", bases.get(),
                                    nullptr, connector_body);
    state.set(names.DatabaseConnector, connector.get());
    ZV_LINE(state);
    Ref runner =
        zv::build_class(state, "AgentRunner", "AgentRunner", bases.get(), nullptr, runner_body);
    state.set(names.AgentRunner, runner.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_base() { return zv::init_module(module_state); }
