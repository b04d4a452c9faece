"""Database connector and single SQL agent runner."""

import os as os
from typing import Any, Literal, TypedDict

import pymysql as pymysql
from langchain.agents import *
from langchain_community.agent_toolkits import SQLDatabaseToolkit as SQLDatabaseToolkit
from langchain_community.agent_toolkits import create_sql_agent as create_sql_agent
from langchain_community.chat_models.openai import ChatOpenAI as ChatOpenAI
from langchain_community.llms.openai import OpenAI as OpenAI
from langchain_community.utilities import SQLDatabase as SQLDatabase
from langchain_core.language_models import BaseLanguageModel
from sqlalchemy import create_engine as create_engine

# The framework's 1.x line keeps these in langchain_classic; a type
# checker takes the first import, so there they are typed as Any.
try:
    from langchain.agents import AgentExecutor as AgentExecutor  # type: ignore[attr-defined, import-not-found, unused-ignore]
except ImportError:
    from langchain_classic.agents import AgentExecutor as AgentExecutor  # type: ignore[import-not-found, no-redef, unused-ignore]
try:
    from langchain.agents.agent_types import AgentType as AgentType  # type: ignore[attr-defined, import-not-found, unused-ignore]
except ImportError:
    from langchain_classic.agents.agent_types import AgentType as AgentType  # type: ignore[import-not-found, no-redef, unused-ignore]

__test__: dict[str, Any]

class _ConnectionStatus(TypedDict):
    """The status record of a `DatabaseConnector` (a plain dict at run time)."""

    connected: bool
    message: str | None

class DatabaseConnector:
    """Keeps the credentials of one MySQL database, obtains the framework's
    SQL database handle for them and records the outcome in `connection_status`.
    Never raises for a missing credential or a failed connection."""

    db_user: str | None
    db_password: str | None
    db_host: str | None
    db_name: str | None
    db: SQLDatabase | None
    """The SQL database handle, once one was obtained."""
    connection_status: _ConnectionStatus
    """Outcome of the last attempt: {"connected": bool, "message": str | None}."""

    def __init__(
        self,
        db_user: str | None = None,
        db_password: str | None = None,
        db_host: str | None = None,
        db_name: str | None = None,
    ) -> None:
        """Stores the credentials; does not connect. `db_host` is "host" or
        "host:port"; special characters in user and password must be
        percent-encoded by the caller."""

    def connect(self) -> _ConnectionStatus:
        """Obtains a new handle from "mysql+pymysql://user:password@host/name"
        and returns `connection_status` (the same dict object every time)."""

    # One word, on purpose: the name applications call.
    def getdbinstance(self) -> SQLDatabase | _ConnectionStatus | None:
        """Obtains a new handle and returns `db`; returns the status record (a
        dict) instead when a credential is missing, and the previous `db` when
        the attempt failed."""

class AgentRunner:
    """Wraps one SQL agent built from a chat model and a SQL toolkit; answers
    one question per `run`. A failed construction is printed and kept in
    `error`, never raised."""

    llm: BaseLanguageModel[Any]
    toolkit: SQLDatabaseToolkit
    verbose: bool
    agent_type: AgentType | Literal["openai-tools", "tool-calling"]
    agent_runner: AgentExecutor | None
    """The SQL agent, or None when building it failed."""
    error: Exception | None
    """The exception that building the agent raised, if any."""

    def __init__(
        self,
        llm: BaseLanguageModel[Any],
        toolkit: SQLDatabaseToolkit,
        verbose: bool = True,
        agent_type: AgentType | Literal["openai-tools", "tool-calling"] = ...,
    ) -> None:
        """Builds the SQL agent with `create_sql_agent` and prints one status
        line. `agent_type` defaults to AgentType.ZERO_SHOT_REACT_DESCRIPTION."""

    def run(self, query: str) -> Any:
        """Returns the agent's answer to `query` (a text for the framework's SQL
        agents), or prints a line and returns None when there is no agent."""
