"""zarvosdk.base: its namespace, DatabaseConnector and AgentRunner, driven
through recording stand-ins for the framework's SQLDatabase and
create_sql_agent."""

import builtins
import importlib
import inspect
import traceback

import pytest

import zarvosdk.base as base
from zarvosdk.base import AgentRunner, DatabaseConnector

from framework_line import LINE_1_X, framework_name, framework_statement
from fakes import (
    EmptyAgent,
    FakeAgent,
    FakeHandle,
    NoneAgentFactory,
    RecordingAgentFactory,
    RecordingSQLDatabase,
)
from texts import (
    CONNECTION_SUCCESSFUL,
    CREDENTIALS_MISSING,
    RUNNER_ERROR,
    RUNNER_INIT_FAILED,
    RUNNER_INSTANCE,
    RUNNER_NOT_INITIALIZED,
)

CREDENTIALS = ("db_user", "db_password", "db_host", "db_name")


class Stop(BaseException):
    """Not derived from Exception: no handler of the package may catch it."""


# Namespace ------------------------------------------------------------------------


def expected_namespace():
    """The public names of the module as its imports bind them, in order."""
    import os

    import langchain.agents
    import pymysql
    import sqlalchemy

    ns = {}
    ns["create_sql_agent"] = framework_name("langchain.agents", "create_sql_agent")
    ns["SQLDatabaseToolkit"] = framework_name("langchain.agents.agent_toolkits", "SQLDatabaseToolkit")
    ns["SQLDatabase"] = framework_name("langchain.sql_database", "SQLDatabase")
    ns["OpenAI"] = framework_name("langchain.llms.openai", "OpenAI")
    ns["AgentExecutor"] = framework_name("langchain.agents", "AgentExecutor")
    ns["AgentType"] = framework_name("langchain.agents.agent_types", "AgentType")
    ns["ChatOpenAI"] = framework_name("langchain.chat_models", "ChatOpenAI")
    ns["create_engine"] = sqlalchemy.create_engine
    ns["os"] = os
    for name in langchain.agents.__all__:
        ns[name] = getattr(langchain.agents, name)
    ns["OpenAI"] = framework_name("langchain.llms", "OpenAI")
    ns["SQLDatabase"] = framework_name("langchain.sql_database", "SQLDatabase")
    ns["pymysql"] = pymysql
    return ns


def test_namespace_binds_the_imports_in_order():
    expected = expected_namespace()
    public = [k for k in vars(base) if not (k.startswith("__") and k.endswith("__"))]
    assert public == list(expected) + ["DatabaseConnector", "AgentRunner"]
    for name, value in expected.items():
        assert getattr(base, name) is value, name
    assert list(vars(base))[-1] == "__test__"


def test_star_import_binds_every_exported_name():
    import langchain.agents

    exported = langchain.agents.__all__
    # The 1.x line's langchain.agents exports its new agent factory alone.
    assert len(exported) > 10 or (LINE_1_X and "create_agent" in exported)
    missing = [n for n in exported if getattr(base, n, missing_marker) is missing_marker]
    assert missing == []
    assert base.OpenAI is framework_name("langchain.llms", "OpenAI")
    assert base.os is importlib.import_module("os")


missing_marker = object()

# Every import the three content modules make, as plain statements: if one of
# these fails, the installed framework is not the one the package is built for.
FRAMEWORK_IMPORTS = [
    # zarvosdk.base
    "from langchain.agents import create_sql_agent",
    "from langchain.agents.agent_toolkits import SQLDatabaseToolkit",
    "from langchain.sql_database import SQLDatabase",
    "from langchain.llms.openai import OpenAI",
    "from langchain.agents import AgentExecutor",
    "from langchain.agents.agent_types import AgentType",
    "from langchain.chat_models import ChatOpenAI",
    "from sqlalchemy import create_engine",
    "import os",
    "from langchain.agents import *",
    "from langchain.llms import OpenAI",
    "import pymysql",
    # zarvosdk.agent
    "from langchain.callbacks import StreamlitCallbackHandler",
    "from langchain_experimental.agents.agent_toolkits import create_python_agent",
    "from langchain_experimental.tools.python.tool import PythonAstREPLTool",
    "from langchain.agents import initialize_agent",
    "from langchain_experimental.tools.python.tool import PythonREPLTool",
    "from langchain.tools import Tool",
    "from langchain.chains.conversation.memory import ConversationBufferWindowMemory",
    # zarvosdk.forecast_tool
    "import pandas as pd",
    "from datetime import datetime, timedelta",
    "from dateutil import parser",
    "from sklearn.linear_model import LinearRegression",
    "import re",
    "from pydantic import BaseModel, Field",
    "from typing import Dict",
    "import json",
    "from langchain.tools.base import BaseTool",
]


@pytest.mark.parametrize("statement", FRAMEWORK_IMPORTS)
def test_framework_provides_every_imported_name(statement):
    exec(framework_statement(statement), {})


def test_framework_operations_exist():
    AgentType = framework_name("langchain.agents.agent_types", "AgentType")
    SQLDatabase = framework_name("langchain.sql_database", "SQLDatabase")

    assert callable(SQLDatabase.from_uri)
    assert AgentType.ZERO_SHOT_REACT_DESCRIPTION is not AgentType.OPENAI_FUNCTIONS


@pytest.mark.parametrize(
    "cls, methods",
    [
        (DatabaseConnector, ["__init__", "connect", "getdbinstance"]),
        (AgentRunner, ["__init__", "run"]),
    ],
)
def test_classes_are_plain(cls, methods):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "zarvosdk.base"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    # __slotnames__ is the host's pickling cache, added once an instance was pickled
    host_made = ("__module__", "__dict__", "__weakref__", "__doc__", "__slotnames__")
    own = [k for k in vars(cls) if k not in host_made]
    assert own == methods


# DatabaseConnector ----------------------------------------------------------------


@pytest.fixture
def fake_db(monkeypatch):
    fake = RecordingSQLDatabase()
    monkeypatch.setattr(base, "SQLDatabase", fake)
    return fake


def use_db(monkeypatch, *outcomes):
    fake = RecordingSQLDatabase(*outcomes)
    monkeypatch.setattr(base, "SQLDatabase", fake)
    return fake


def test_new_connector_state():
    user, password = object(), ["pw"]
    c = DatabaseConnector(user, password, db_name=0)
    assert list(vars(c)) == list(CREDENTIALS) + ["db", "connection_status"]
    assert c.db_user is user and c.db_password is password
    assert c.db_host is None and c.db_name == 0
    assert c.db is None
    assert type(c.connection_status) is dict
    assert list(c.connection_status.items()) == [("connected", False), ("message", None)]
    assert DatabaseConnector().connection_status is not DatabaseConnector().connection_status


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_no_credentials_refused(fake_db, method):
    c = DatabaseConnector()
    result = getattr(c, method)()
    assert result is c.connection_status
    assert result == {"connected": False, "message": CREDENTIALS_MISSING}
    assert c.db is None
    assert fake_db.calls == []


class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("missing", range(4))
@pytest.mark.parametrize("absent", [None, EqualsNone()], ids=["None", "equals-None"])
def test_one_missing_credential_refuses_and_keeps_state(fake_db, method, missing, absent):
    values = ["u", "p", "h", "d"]
    values[missing] = absent
    c = DatabaseConnector(*values)
    earlier = object()
    c.db = earlier
    c.connection_status["connected"] = True
    status = c.connection_status
    result = getattr(c, method)()
    assert result is status
    assert status == {"connected": True, "message": CREDENTIALS_MISSING}
    assert c.db is earlier
    assert fake_db.calls == []


def test_check_stops_at_first_missing_credential(fake_db):
    c = DatabaseConnector(None, "p", "h", "d")
    del c.db_password  # never read: db_user already refused
    assert c.connect()["message"] == CREDENTIALS_MISSING


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_error_reading_a_credential_propagates(fake_db, method):
    c = DatabaseConnector("u", "p", "h", "d")
    del c.db_host
    with pytest.raises(AttributeError):
        getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": None}
    assert fake_db.calls == []


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = object.__hash__


def test_error_in_the_none_test_propagates(fake_db):
    c = DatabaseConnector("u", RaisingEq(), "h", "d")
    with pytest.raises(ValueError, match="cannot compare"):
        c.connect()
    assert c.connection_status["message"] is None


class Formatted:
    """Formats differently from its str(), to tell format() from str()."""

    def __format__(self, format_spec):
        return "fmt[%s]" % format_spec

    def __str__(self):
        return "str"


@pytest.mark.parametrize(
    "credentials, uri",
    [
        (("u", "p", "h", "d"), "mysql+pymysql://u:p@h/d"),
        (("", "", "", ""), "mysql+pymysql://:@/"),
        (("us@er", "p:a/ss@", "127.0.0.1:3306", "db"),
         "mysql+pymysql://us@er:p:a/ss@@127.0.0.1:3306/db"),
        (("ü ser", "%40 x", "h", "d?charset=utf8"), "mysql+pymysql://ü ser:%40 x@h/d?charset=utf8"),
        (("u", "p", "h", 5), "mysql+pymysql://u:p@h/5"),
        ((0, 1.5, False, -3), "mysql+pymysql://0:1.5@False/-3"),
        (("u", Formatted(), "h", "d"), "mysql+pymysql://u:fmt[]@h/d"),
    ],
)
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_connection_address(fake_db, credentials, uri, method):
    c = DatabaseConnector(*credentials)
    getattr(c, method)()
    assert fake_db.calls == [((uri,), {})]
    assert type(fake_db.uris[0]) is str
    texts = [x if isinstance(x, str) else format(x, "") for x in credentials]
    assert len(uri) == 19 + sum(len(t) for t in texts)


def test_str_subclass_is_formatted(fake_db):
    class Name(str):
        def __format__(self, format_spec):
            return "formatted"

    DatabaseConnector("u", "p", "h", Name("d")).connect()
    assert fake_db.uris == ["mysql+pymysql://u:p@h/formatted"]


def test_credentials_read_at_each_call(fake_db):
    c = DatabaseConnector("u", "p", "h", "one")
    c.connect()
    c.db_name = "two"
    c.db_user = "v"
    c.getdbinstance()
    assert fake_db.uris == ["mysql+pymysql://u:p@h/one", "mysql+pymysql://v:p@h/two"]


def test_connect_success(fake_db, capsys):
    c = DatabaseConnector("u", "p", "h", "d")
    status = c.connection_status
    result = c.connect()
    assert result is status
    assert list(status.items()) == [("connected", True), ("message", CONNECTION_SUCCESSFUL)]
    assert c.db is fake_db.handles[0]
    assert capsys.readouterr() == ("", "")


def test_two_successful_calls_make_two_handles(fake_db):
    c = DatabaseConnector("u", "p", "h", "d")
    c.connect()
    second = c.getdbinstance()
    assert len(fake_db.calls) == 2
    first_handle, second_handle = fake_db.handles
    assert first_handle is not second_handle
    assert second is second_handle and c.db is second_handle


def test_connect_returns_the_same_dict_every_time(monkeypatch):
    use_db(monkeypatch, FakeHandle("a"), RuntimeError("down"))
    c = DatabaseConnector("u", "p", "h", "d")
    status = c.connection_status
    kept = c.connect()
    assert kept is status
    assert c.connect() is status
    c.db_name = None
    assert c.connect() is status
    # the dict handed out earlier shows the later changes
    assert kept == {"connected": True, "message": CREDENTIALS_MISSING}


def test_status_dict_read_at_the_moment_of_use(fake_db):
    c = DatabaseConnector("u", "p", "h", "d")
    mine = {"extra": 1}
    c.connection_status = mine
    assert c.connect() is mine
    assert mine == {"extra": 1, "connected": True, "message": CONNECTION_SUCCESSFUL}


def test_failed_connect_after_success_keeps_state(monkeypatch, capsys):
    handle = FakeHandle("first")
    use_db(monkeypatch, handle, ConnectionError("server gone away"))
    c = DatabaseConnector("u", "p", "h", "d")
    c.connect()
    result = c.connect()
    assert result is c.connection_status
    assert result == {"connected": True, "message": "server gone away"}
    assert c.db is handle
    assert capsys.readouterr() == ("", "")


def test_getdbinstance_failure_on_fresh_instance(monkeypatch, capsys):
    use_db(monkeypatch, ValueError("bad address"))
    c = DatabaseConnector("u", "p", "h", "d")
    assert c.getdbinstance() is None
    assert c.connection_status == {"connected": False, "message": "bad address"}
    assert capsys.readouterr() == ("", "")


def test_getdbinstance_failure_returns_the_earlier_handle(monkeypatch):
    handle = FakeHandle("first")
    use_db(monkeypatch, handle, OSError("refused"))
    c = DatabaseConnector("u", "p", "h", "d")
    assert c.getdbinstance() is handle
    assert c.getdbinstance() is handle
    assert c.connection_status == {"connected": False, "message": "refused"}
    # db is read from the instance after the attempt
    mine = object()
    use_db(monkeypatch, OSError("again"))
    c.db = mine
    assert c.getdbinstance() is mine


def test_getdbinstance_success_records_nothing(fake_db, capsys):
    c = DatabaseConnector("u", "p", "h", "d")
    handle = c.getdbinstance()
    assert handle is fake_db.handles[0] and c.db is handle
    assert list(c.connection_status.items()) == [("connected", False), ("message", None)]
    c.connect()
    c.getdbinstance()
    assert c.connection_status == {"connected": True, "message": CONNECTION_SUCCESSFUL}
    assert capsys.readouterr() == ("", "")


class CustomText(Exception):
    def __str__(self):
        return "custom text"


@pytest.mark.parametrize(
    "error, message",
    [
        (RuntimeError(), ""),
        (RuntimeError, ""),
        (ValueError(42), "42"),
        (KeyError("k"), "'k'"),
        (OSError(2, "No such file"), "[Errno 2] No such file"),
        (CustomText("ignored"), "custom text"),
    ],
)
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_failure_message_is_str_of_the_exception(monkeypatch, error, message, method):
    use_db(monkeypatch, error)
    c = DatabaseConnector("u", "p", "h", "d")
    getattr(c, method)()
    assert c.connection_status["message"] == message
    assert type(c.connection_status["message"]) is str
    assert c.connection_status["connected"] is False and c.db is None


def test_failure_whose_text_fails_propagates(monkeypatch):
    class NoText(Exception):
        def __str__(self):
            raise UnicodeError("no text")

    use_db(monkeypatch, NoText())
    c = DatabaseConnector("u", "p", "h", "d")
    with pytest.raises(UnicodeError):
        c.connect()
    assert c.connection_status == {"connected": False, "message": None}


class FormatFails:
    def __init__(self, error):
        self.error = error

    def __format__(self, format_spec):
        raise self.error


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_failure_while_building_the_address_is_recorded(fake_db, method):
    c = DatabaseConnector("u", "p", FormatFails(TypeError("no text")), "d")
    result = getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": "no text"}
    assert result is (c.connection_status if method == "connect" else None)
    assert fake_db.calls == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), Stop("halt")])
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_non_exceptions_propagate(monkeypatch, error, method, capsys):
    use_db(monkeypatch, error)
    c = DatabaseConnector("u", "p", "h", "d")
    with pytest.raises(type(error)) as info:
        getattr(c, method)()
    assert info.value is error
    assert c.connection_status == {"connected": False, "message": None}
    assert c.db is None
    assert capsys.readouterr() == ("", "")


def test_non_exception_while_building_the_address_propagates(fake_db):
    c = DatabaseConnector("u", "p", "h", FormatFails(Stop("halt")))
    with pytest.raises(Stop):
        c.connect()
    assert c.connection_status["message"] is None


def test_sqldatabase_looked_up_at_each_call(monkeypatch):
    c = DatabaseConnector("u", "p", "h", "d")
    first = use_db(monkeypatch)
    c.connect()
    second = use_db(monkeypatch)
    c.connect()
    assert len(first.calls) == 1 and len(second.calls) == 1
    assert c.db is second.handles[0]


def test_sqldatabase_falls_back_to_builtins(monkeypatch):
    fake = RecordingSQLDatabase()
    monkeypatch.delattr(base, "SQLDatabase")
    monkeypatch.setattr(builtins, "SQLDatabase", fake, raising=False)
    c = DatabaseConnector("u", "p", "h", "d")
    assert c.connect()["message"] == CONNECTION_SUCCESSFUL
    assert c.db is fake.handles[0]
    monkeypatch.delattr(builtins, "SQLDatabase")
    # the NameError is an Exception like any other failure
    assert c.connect() == {"connected": True, "message": "name 'SQLDatabase' is not defined"}


# AgentRunner ----------------------------------------------------------------------

ZERO_SHOT = base.AgentType.ZERO_SHOT_REACT_DESCRIPTION


def use_factory(monkeypatch, factory):
    monkeypatch.setattr(base, "create_sql_agent", factory)
    return factory


def test_runner_defaults():
    params = inspect.signature(AgentRunner).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("llm", inspect.Parameter.empty),
        ("toolkit", inspect.Parameter.empty),
        ("verbose", True),
        ("agent_type", ZERO_SHOT),
    ]
    assert params["verbose"].default is True
    assert params["agent_type"].default is ZERO_SHOT
    assert AgentRunner.__init__.__defaults__[1] is ZERO_SHOT


def test_create_sql_agent_receives_four_keywords_in_order(monkeypatch, capsys):
    factory = use_factory(monkeypatch, RecordingAgentFactory())
    llm, toolkit = object(), object()
    r = AgentRunner(llm, toolkit)
    [(args, kwargs)] = factory.calls
    assert args == ()
    assert list(kwargs) == ["llm", "toolkit", "verbose", "agent_type"]
    assert kwargs["llm"] is llm and kwargs["toolkit"] is toolkit
    assert kwargs["verbose"] is True and kwargs["agent_type"] is ZERO_SHOT
    assert r.agent_runner is factory.result
    assert r.error is None
    assert capsys.readouterr() == (RUNNER_INSTANCE + "<fake sql agent>\n", "")


@pytest.mark.parametrize(
    "verbose, agent_type",
    [(False, base.AgentType.OPENAI_FUNCTIONS), (0, "tool-calling"), (None, object())],
)
def test_verbose_and_agent_type_passed_unchanged(monkeypatch, verbose, agent_type):
    factory = use_factory(monkeypatch, RecordingAgentFactory())
    r = AgentRunner(llm="l", toolkit="t", agent_type=agent_type, verbose=verbose)
    [(args, kwargs)] = factory.calls
    assert args == ()
    assert kwargs["verbose"] is verbose and kwargs["agent_type"] is agent_type
    assert list(vars(r)) == ["llm", "toolkit", "verbose", "agent_type", "agent_runner", "error"]
    assert r.verbose is verbose and r.agent_type is agent_type


def test_default_fixed_when_the_class_was_made(monkeypatch):
    factory = use_factory(monkeypatch, RecordingAgentFactory())
    monkeypatch.setattr(base, "AgentType", None)
    AgentRunner("l", "t")
    assert factory.calls[0][1]["agent_type"] is ZERO_SHOT
    assert inspect.signature(AgentRunner).parameters["agent_type"].default is ZERO_SHOT


def test_agent_built_from_the_attributes_read_back(monkeypatch):
    class Normalising(AgentRunner):
        @property
        def verbose(self):
            return self._verbose

        @verbose.setter
        def verbose(self, value):
            self._verbose = bool(value)

    factory = use_factory(monkeypatch, RecordingAgentFactory())
    Normalising("l", "t", verbose="yes")
    assert factory.calls[0][1]["verbose"] is True


def test_error_keeps_its_traceback(monkeypatch):
    use_factory(monkeypatch, RecordingAgentFactory(raises=ValueError("bad")))
    r = AgentRunner("l", "t")
    assert "__call__" in [f.name for f in traceback.extract_tb(r.error.__traceback__)]


def test_create_sql_agent_looked_up_at_construction(monkeypatch):
    first = use_factory(monkeypatch, RecordingAgentFactory())
    AgentRunner("l", "t")
    second = use_factory(monkeypatch, RecordingAgentFactory())
    r = AgentRunner("l", "t")
    assert len(first.calls) == 1 and len(second.calls) == 1
    assert r.agent_runner is second.result


def test_agent_text_printed_with_str(monkeypatch, capsys):
    agent = FakeAgent(text="line one\nline two")
    use_factory(monkeypatch, RecordingAgentFactory(agent))
    AgentRunner("l", "t")
    assert capsys.readouterr().out == RUNNER_INSTANCE + "line one\nline two\n"


def test_factory_returning_none(monkeypatch, capsys):
    use_factory(monkeypatch, NoneAgentFactory())
    r = AgentRunner("l", "t")
    assert r.agent_runner is None and r.error is None
    assert capsys.readouterr() == (RUNNER_INIT_FAILED + "\n", "")
    assert r.run("q") is None
    assert capsys.readouterr() == (RUNNER_NOT_INITIALIZED + "\n", "")


@pytest.mark.parametrize(
    "error, line",
    [
        (ValueError("no toolkit"), RUNNER_ERROR + "no toolkit\n"),
        (RuntimeError(), RUNNER_ERROR + "\n"),
        (KeyError("llm"), RUNNER_ERROR + "'llm'\n"),
        (CustomText(), RUNNER_ERROR + "custom text\n"),
    ],
)
def test_factory_raising(monkeypatch, capsys, error, line):
    use_factory(monkeypatch, RecordingAgentFactory(raises=error))
    r = AgentRunner("l", "t")
    assert r.error is error
    assert r.agent_runner is None
    assert capsys.readouterr() == (line, "")
    assert r.run("q") is None
    assert capsys.readouterr() == (RUNNER_NOT_INITIALIZED + "\n", "")


def test_factory_raising_a_class_keeps_the_instance(monkeypatch, capsys):
    use_factory(monkeypatch, RecordingAgentFactory(raises=LookupError))
    r = AgentRunner("l", "t")
    assert type(r.error) is LookupError
    assert capsys.readouterr().out == RUNNER_ERROR + "\n"


def test_failure_after_the_agent_was_stored(monkeypatch, capsys):
    class Unprintable(FakeAgent):
        def __str__(self):
            raise ValueError("no text for the agent")

    agent = Unprintable()
    use_factory(monkeypatch, RecordingAgentFactory(agent))
    r = AgentRunner("l", "t")
    assert r.agent_runner is agent
    assert isinstance(r.error, ValueError)
    # print wrote its first argument and the separator before it failed
    assert capsys.readouterr().out == RUNNER_INSTANCE + RUNNER_ERROR + "no text for the agent\n"
    assert r.run("q") == "the answer"


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(1), Stop()])
def test_non_exception_from_factory_propagates(monkeypatch, capsys, error):
    use_factory(monkeypatch, RecordingAgentFactory(raises=error))
    with pytest.raises(type(error)) as info:
        AgentRunner("l", "t")
    assert info.value is error
    assert capsys.readouterr() == ("", "")


def test_falsy_agent(monkeypatch, capsys):
    agent = EmptyAgent(text="<empty agent>")
    use_factory(monkeypatch, RecordingAgentFactory(agent))
    r = AgentRunner("l", "t")
    assert r.agent_runner is agent
    assert capsys.readouterr().out == RUNNER_INSTANCE + "<empty agent>\n"
    assert r.run("q") is None
    assert capsys.readouterr().out == RUNNER_NOT_INITIALIZED + "\n"
    assert agent.runs == []


@pytest.mark.parametrize("query", ["How many orders?", 7, None, {"q": 1}, ("a", "b")])
def test_run_passes_the_query_and_returns_the_answer(monkeypatch, capsys, query):
    answer = object()
    agent = FakeAgent(answer=answer)
    use_factory(monkeypatch, RecordingAgentFactory(agent))
    r = AgentRunner("l", "t")
    capsys.readouterr()
    assert r.run(query) is answer
    assert r.run(query=query) is answer
    assert len(agent.runs) == 2
    for args, kwargs in agent.runs:
        assert len(args) == 1 and args[0] is query and kwargs == {}
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("error", [ValueError("model refused"), KeyboardInterrupt()])
def test_agent_exception_propagates_unchanged(monkeypatch, capsys, error):
    use_factory(monkeypatch, RecordingAgentFactory(FakeAgent(raises=error)))
    r = AgentRunner("l", "t")
    capsys.readouterr()
    with pytest.raises(type(error)) as info:
        r.run("q")
    assert info.value is error
    assert r.error is None
    assert capsys.readouterr() == ("", "")


def test_run_truth_test_failure_propagates(monkeypatch):
    class Undecided(FakeAgent):
        def __bool__(self):
            raise ValueError("no truth value")

    agent = Undecided()
    use_factory(monkeypatch, RecordingAgentFactory(agent))
    r = AgentRunner("l", "t")
    with pytest.raises(ValueError, match="no truth value"):
        r.run("q")
    assert agent.runs == []


def test_run_reads_the_agent_at_each_call(monkeypatch, capsys):
    use_factory(monkeypatch, NoneAgentFactory())
    r = AgentRunner("l", "t")
    r.agent_runner = FakeAgent(answer="late")
    assert r.run("q") == "late"
    r.agent_runner = 0
    assert r.run("q") is None
    assert capsys.readouterr().out.splitlines()[-1] == RUNNER_NOT_INITIALIZED


def test_print_resolved_when_the_module_was_imported(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(base, "print", lambda *a, **k: calls.append(a), raising=False)
    use_factory(monkeypatch, NoneAgentFactory())
    AgentRunner("l", "t").run("q")
    monkeypatch.undo()
    assert calls == []
    assert capsys.readouterr().out == (
        RUNNER_INIT_FAILED + "\n" + RUNNER_NOT_INITIALIZED + "\n"
    )
