require ["reject", "replace", "fileinto", "envelope", "copy", "forward", "vacation", "tagsubject", "body", "relational", "vyndate", "addressbook", "restoremessage", "markmessage", "feature", "iConfirmation"];
##Filter id=4 name="Beta" enabled=1
if anyof (
	header :contains  ["Subject"] ["alpha"]
) {
	fileinto  "Projects/Beta";
	stop;
}
