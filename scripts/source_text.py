"""C++ source text as the checks in scripts/ read it: code only, comments and literals blanked."""
import re

# Numbers, raw strings, comments, ordinary string and character literals, in the order they can
# start. A number is read whole, digit separators included (`1'000`), so that its quote does not
# start a character literal; a digit ending a prefix (`u8'a'`) starts no number.
TOKENS = re.compile(
    r"(?P<number>(?<![\w.])\.?\d(?:'\w|[eEpP][+-]|[\w.])*)"
    r'|R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
    r"|//[^\n]*"
    r"|/\*.*?\*/"
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'",
    re.DOTALL,
)


def blanked(text: str) -> str:
    """The text with every comment and literal blanked, line breaks kept; numbers stay."""
    return TOKENS.sub(
        lambda m: m.group() if m.group("number") else re.sub(r"[^\n]", " ", m.group()), text
    )
