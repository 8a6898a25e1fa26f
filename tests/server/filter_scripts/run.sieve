require ["reject", "replace", "fileinto", "envelope", "copy", "forward", "vacation", "tagsubject", "body", "relational", "vyndate", "addressbook", "restoremessage", "markmessage", "feature", "iConfirmation"];
##Filter id=4 name="From bob" enabled=1
if anyof (
	address :is  ["From"] ["bob@localhost"]
) {
	fileinto  "Projects";
	stop;
}
##Filter id=5 name="Dropped" enabled=1
if anyof (
	header :contains  ["Subject"] ["dropped"]
) {
	discard ;
	stop;
}
