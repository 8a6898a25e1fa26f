"""The stateful mailbox test server: a SQLite mailbox behind IMAP and the VYN commands.

wire     reading commands off a connection (lines, literals) and parsing their arguments
store    the SQLite file: users, folders, messages
sasl     the server side of PLAIN, CRAM-MD5 and DIGEST-MD5
imap     one connection's session: the commands
serve    the listeners (plain, implicit TLS, control) and the process's main
"""
