"""Local servers for tests and the quickstart, on loopback ports only."""
