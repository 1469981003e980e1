"""Stand-in for the backend's inference library."""
