"""Application configuration model and search modes."""

import enum
import typing

import pydantic
import pytest
from pydantic import ValidationError

import kest_plugin.config.app_config as app_config_module
import kest_plugin.config.constant as constant_module
from kest_plugin.config.app_config import AppConfig, Chatbot
from kest_plugin.config.constant import SearchType


def _public(namespace):
    return [name for name in namespace if not name.startswith("_")]


class Bot:
    """A backend chatbot object as the handler reads it."""

    def __init__(self, pipeline=None):
        self.pipeline = pipeline


# --------------------------------------------------------------------------- AppConfig

def test_app_config_module_namespace():
    assert _public(vars(app_config_module)) == ["TypeVar", "BaseModel", "Chatbot", "AppConfig"]
    assert not hasattr(app_config_module, "__all__")
    assert app_config_module.TypeVar is typing.TypeVar
    assert app_config_module.BaseModel is pydantic.BaseModel


def test_chatbot_is_an_unbounded_type_variable():
    assert isinstance(Chatbot, typing.TypeVar) and Chatbot.__name__ == "Chatbot"
    assert Chatbot.__bound__ is None and Chatbot.__constraints__ == ()
    assert not Chatbot.__covariant__ and not Chatbot.__contravariant__


def test_app_config_class():
    assert AppConfig.__bases__ == (pydantic.BaseModel,)
    assert (AppConfig.__module__, AppConfig.__qualname__) == ("kest_plugin.config.app_config", "AppConfig")
    assert AppConfig.__doc__.splitlines()[0] == "Application configuration model."
    assert list(AppConfig.__annotations__.items()) == [
        ("chatbots", dict[str, Chatbot]),
        ("user_chatbots", dict[str, list[str]]),
    ]
    assert list(AppConfig.model_fields) == ["chatbots", "user_chatbots"]
    assert all(field.is_required() for field in AppConfig.model_fields.values())
    assert AppConfig.model_config == {}
    # Not generic over Chatbot.
    assert AppConfig.__pydantic_generic_metadata__["parameters"] == ()
    with pytest.raises(TypeError):
        AppConfig[int]


def test_chatbot_values_are_kept_as_given():
    bot, mapping = Bot({"type": "rag"}), {"pipeline": None}
    config = AppConfig(chatbots={"a": bot, "b": mapping, "c": None, "d": 7}, user_chatbots={"u1": ["a", "b"]})
    assert config.chatbots["a"] is bot
    assert config.chatbots["b"] is mapping
    assert config.chatbots["c"] is None and config.chatbots["d"] == 7
    assert list(config.chatbots) == ["a", "b", "c", "d"]
    assert config.user_chatbots == {"u1": ["a", "b"]}


@pytest.mark.parametrize("data", [
    {"chatbots": {}, "user_chatbots": {}},
    {"chatbots": {"a": Bot()}, "user_chatbots": {"u": []}},
])
def test_valid_configurations(data):
    assert AppConfig(**data).model_dump() == AppConfig.model_validate(data).model_dump()


def test_unknown_keys_are_dropped():
    config = AppConfig(chatbots={}, user_chatbots={}, theme="dark")
    assert not hasattr(config, "theme")
    assert config.model_dump() == {"chatbots": {}, "user_chatbots": {}}


@pytest.mark.parametrize("data,location", [
    ({"chatbots": {}}, ("user_chatbots",)),
    ({"user_chatbots": {}}, ("chatbots",)),
    ({"chatbots": {1: Bot()}, "user_chatbots": {}}, ("chatbots", 1, "[key]")),
    ({"chatbots": [], "user_chatbots": {}}, ("chatbots",)),
    ({"chatbots": {}, "user_chatbots": {"u": "a"}}, ("user_chatbots", "u")),
    ({"chatbots": {}, "user_chatbots": {"u": [1]}}, ("user_chatbots", "u", 0)),
    ({"chatbots": {}, "user_chatbots": {2: []}}, ("user_chatbots", 2, "[key]")),
])
def test_invalid_configurations(data, location):
    with pytest.raises(ValidationError) as exc:
        AppConfig(**data)
    assert [error["loc"] for error in exc.value.errors()] == [location]


# --------------------------------------------------------------------------- SearchType

def test_constant_module_namespace():
    assert _public(vars(constant_module)) == ["StrEnum", "SearchType"]
    assert not hasattr(constant_module, "__all__")
    assert constant_module.StrEnum is enum.StrEnum


def test_search_type_class():
    assert SearchType.__bases__ == (enum.StrEnum,)
    assert (SearchType.__module__, SearchType.__qualname__) == ("kest_plugin.config.constant", "SearchType")
    assert SearchType.__doc__.splitlines()[0] == "The type of search to perform."
    assert list(SearchType) == [SearchType.NORMAL, SearchType.SMART, SearchType.WEB]
    assert [(m.name, m.value) for m in SearchType] == [("NORMAL", "normal"), ("SMART", "smart"), ("WEB", "web")]
    assert len(SearchType) == 3 and list(SearchType.__members__) == ["NORMAL", "SMART", "WEB"]
    assert _public(vars(SearchType)) == ["NORMAL", "SMART", "WEB"]  # no methods or extra attributes


@pytest.mark.parametrize("name,value", [("NORMAL", "normal"), ("SMART", "smart"), ("WEB", "web")])
def test_search_type_lookups(name, value):
    member = SearchType[name]
    assert SearchType(value) is member
    assert isinstance(member, str) and member == value
    assert str(member) == value and format(member) == value and f"{member}" == value
    assert hash(member) == hash(value)
    assert {value: "by text"}[member] == "by text"
    assert {member: "by member"}[value] == "by member"
    with pytest.raises(ValueError):
        SearchType(name)  # values are lower case; the upper-case text is only a member name
    with pytest.raises(KeyError):
        SearchType[value]
