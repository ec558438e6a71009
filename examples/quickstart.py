"""Quickstart: import the native module and show what it offers.

Run it with `scripts/quickstart.sh` (which installs the package first).
"""
import _client


def main() -> None:
    print(_client.__doc__)
    print()
    print(f"{len(_client.__all__)} names:")
    for name in _client.__all__:
        print("  ", name)


if __name__ == "__main__":
    main()
