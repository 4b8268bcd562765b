"""C++ source text as the checks in scripts/ read it: code only, comments and literals blanked."""
import re

# Raw strings, comments, ordinary string and character literals, in the order they can start.
TOKENS = re.compile(
    r'R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
    r"|//[^\n]*"
    r"|/\*.*?\*/"
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'",
    re.DOTALL,
)


def blanked(text: str) -> str:
    """The text with every comment and literal blanked, line breaks kept."""
    return TOKENS.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)
