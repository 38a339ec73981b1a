var cspResult = show(GetVer());
