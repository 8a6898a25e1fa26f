require ["reject", "replace", "fileinto", "envelope", "copy", "forward", "vacation", "tagsubject", "body", "relational", "vyndate", "addressbook", "restoremessage", "markmessage", "feature", "iConfirmation"];
##Filter id=3 name="blacklist" enabled=1
if anyof (
	envelope :is ["From"] ["spammer@example.net"], 
	address :is ["From"] ["spammer@example.net"],
	not senderInAddressbook :collected
) {
	fileinto "Trash";
	stop;
}
##Filter id=4 name="Alpha" enabled=1
if anyof (
	header :contains  ["Subject"] ["alpha"]
) {
	fileinto  "/Projects/Alpha";
	stop;
}
