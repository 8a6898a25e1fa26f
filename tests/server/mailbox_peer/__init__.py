"""The stateful mailbox test server: a SQLite mailbox behind IMAP and the VYN commands.

wire     reading commands off a connection (lines, literals) and parsing their arguments
store    the SQLite file: users, folders, messages
sasl     the server side of PLAIN, CRAM-MD5 and DIGEST-MD5
imap     one connection's session: the commands
folders  folder listing (VYNLIST, LIST, LSUB), folder properties, shares and subscriptions
rights   access rights on folders and the ACL commands
names    named properties (VYNGETID, VYNGETNAME)
account  password, account vCard, calendar options, filter script, free/busy, upgrade
admin    the control port's folder, clock and snapshot requests
props    the serialised form of property values (reader with its checks, writer)
messages VYNSAVE, APPEND, VYNSETMSG, UID VYNCOPY, the server's FETCH items, modification ids
vynsearch the server's search and sort keys, a search folder's criteria
submit   VYNSUBMIT and the control port's other client
seed, seed_more  seeding from the MIME corpus, a given corpus, and beyond the corpus
serve    the listeners (plain, implicit TLS, control) and the process's main
"""
