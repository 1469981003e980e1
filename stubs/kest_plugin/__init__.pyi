"""Main module for kest_plugin."""
