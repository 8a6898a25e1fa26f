require ["reject", "replace", "fileinto", "envelope", "copy", "forward", "vacation", "tagsubject", "body", "relational", "vyndate", "addressbook", "restoremessage", "markmessage", "feature", "iConfirmation"];
##Filter id=3 name="blacklist" enabled=1
if anyof (
	envelope :matches ["From"] ["*@junk.example"], 
	address :matches ["From"] ["*@junk.example"],	envelope :is ["From"] ["spammer@example.net"], 
	address :is ["From"] ["spammer@example.net"]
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
##Filter id=5 name="Rubbish" enabled=1
if anyof (
	header :contains  ["Subject"] ["rubbish"]
) {
	fileinto "Trash";
	stop;
}
##Filter id=6 name="Copied" enabled=1
if anyof (
	header :contains  ["Subject"] ["copied"]
) {
	fileinto :copy  "Projects";
	stop;
}
##Filter id=7 name="Elsewhere" enabled=1
if anyof (
	header :contains  ["Subject"] ["elsewhere"]
) {
	redirect  "carol@example.com";
	stop;
}
##Filter id=8 name="Dropped" enabled=1
if anyof (
	header :contains  ["Subject"] ["dropped"]
) {
	discard ;
	stop;
}
##Filter id=9 name="Refused" enabled=1
if anyof (
	header :contains  ["Subject"] ["refused"]
) {
	reject "not wanted here";
	stop;
}
##Filter id=10 name="Away" enabled=1
if anyof (
	header :contains  ["Subject"] ["holiday"]
) {
	vacation :days 3 :subject "Out of office" text:
I am away.
..A dotted line.
Back soon.
.
;
	stop;
}
##Filter id=11 name="Nowhere" enabled=1
if anyof (
	header :contains  ["Subject"] ["nowhere"]
) {
	fileinto  "Does/Not/Exist";
	stop;
}
##Filter id=12 name="Off" enabled=0
if false {
	if anyof (
		header :contains  ["Subject"] ["switched"]
	) {
		fileinto  "Projects";
		stop;
	}
}
##Filter id=13 name="First" enabled=1
if anyof (
	header :contains  ["Subject"] ["both"]
) {
	fileinto  "Projects";
	stop;
}
##Filter id=14 name="Second" enabled=1
if anyof (
	header :contains  ["Subject"] ["both"]
) {
	fileinto "Trash";
	stop;
}
##Filter id=15 name="Tagged" enabled=1
if anyof (
	header :contains  ["Subject"] ["tagme"]
) {
	tagsubject :before "[tag]";
	stop;
}
##Filter id=16 name="Forwarded" enabled=1
if anyof (
	header :contains  ["Subject"] ["forwardme"]
) {
	forward "dmitri@example.com" text:
See below.
.
;
	stop;
}
##Filter id=17 name="Marked" enabled=1
if anyof (
	header :contains  ["Subject"] ["markme"]
) {
	markMessage :read;
	stop;
}
##Filter id=18 name="Dated" enabled=1
if anyof (
	vyndate :value "ge" "2020-01-01"
) {
	fileinto  "Projects";
	stop;
}
