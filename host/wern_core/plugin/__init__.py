"""Plugins, their handlers and the manager that ties the two together."""
