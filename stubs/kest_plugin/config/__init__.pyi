"""Module for kest_plugin config."""
