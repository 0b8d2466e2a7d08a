#!/usr/bin/env python3
"""Writes src/resources/known-apps.json, the catalogue built into the agent.

Run from the repository root: python3 tools/knownapps/gen_catalogue.py
The same document is read by the mobile clients, hence the iOS and Android identifiers.
"""
import json
import pathlib

VERSION = "2026-04-08-v2"
DESCRIPTION = ("Known business applications by app id, with the identifiers that belong to each on every "
               "platform. Businesses allow apps by id; each client maps the ids to what it can see.")

# What restriction modes block, shipped with the catalogue so that the lists can be brought up to
# date without a new agent. The agent's built-in lists (src/focus/domains.h) are the same.
BLOCK_LISTS = {
    "version": "2026-12-17-v1",
    "date": "2026-12-17",
    "social": [
        "facebook.com", "www.facebook.com", "instagram.com", "www.instagram.com", "tiktok.com", "www.tiktok.com",
        "twitter.com", "www.twitter.com", "x.com", "www.x.com", "reddit.com", "www.reddit.com",
        "youtube.com", "www.youtube.com", "snapchat.com", "www.snapchat.com", "m.facebook.com", "m.youtube.com",
        "mobile.twitter.com", "mobile.x.com", "old.reddit.com",
    ],
    "aiTools": [
        "chat.openai.com", "www.chat.openai.com", "openai.com", "www.openai.com", "claude.ai", "www.claude.ai",
        "anthropic.com", "www.anthropic.com", "gemini.google.com", "bard.google.com", "copilot.microsoft.com",
        "www.copilot.microsoft.com", "deepseek.com", "www.deepseek.com", "chat.deepseek.com", "grok.x.ai",
        "www.grok.x.ai", "perplexity.ai", "www.perplexity.ai", "chatgpt.com", "www.chatgpt.com", "grok.com",
        "www.grok.com", "copilot.com", "www.copilot.com", "meta.ai", "www.meta.ai", "mistral.ai", "www.mistral.ai",
        "chat.mistral.ai", "duck.ai", "www.duck.ai", "poe.com", "www.poe.com", "kimi.ai", "www.kimi.ai",
        "aistudio.google.com", "notebooklm.google.com",
    ],
    "searchEngines": [
        "google.com", "www.google.com", "bing.com", "www.bing.com", "duckduckgo.com", "www.duckduckgo.com",
        "yahoo.com", "www.yahoo.com",
    ],
    "browserExes": ["chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe", "vivaldi.exe"],
    "aiAppExes": [
        "ChatGPT.exe", "Claude.exe", "Copilot.exe", "Microsoft.Copilot.exe", "ms-copilot.exe", "DeepSeek.exe",
        "Perplexity.exe", "Code.exe", "Cursor.exe", "Windsurf.exe", "JetBrains.exe",
    ],
}

# id, name, ios bundle ids, android packages, windows exes, macos bundle ids, web domains
CATALOGUE = {
    "communication": [
        ("slack", "Slack", ["com.tinyspeck.chatlyio"], ["com.Slack"], ["slack.exe"],
         ["com.tinyspeck.slackmacgap"], ["slack.com", "app.slack.com", "slack-edge.com"]),
        ("teams", "Microsoft Teams", ["com.microsoft.skype.teams"], ["com.microsoft.teams"], ["Teams.exe", "ms-teams.exe"],
         ["com.microsoft.teams2", "com.microsoft.teams"], ["teams.microsoft.com", "teams.live.com"]),
        ("zoom", "Zoom", ["us.zoom.videomeetings"], ["us.zoom.videomeetings"], ["Zoom.exe"],
         ["us.zoom.xos"], ["zoom.us", "zoom.com"]),
        ("google-meet", "Google Meet", ["com.google.meetings"], ["com.google.android.apps.tachyon"], [],
         [], ["meet.google.com"]),
        ("webex", "Webex", ["com.cisco.webex.meetings"], ["com.cisco.webex.meetings"], ["CiscoCollabHost.exe", "atmgr.exe"],
         ["Cisco-Systems.Spark"], ["webex.com"]),
        ("ringcentral", "RingCentral", ["com.glip.mobile"], ["com.glip.mobile"], ["RingCentral.exe"],
         ["com.ringcentral.glip"], ["app.ringcentral.com", "ringcentral.com"]),
        ("gotomeeting", "GoTo Meeting", ["com.logmein.gotomeeting"], ["com.gotomeeting"], ["GoTo.exe", "g2mcomm.exe"],
         ["com.logmein.goto"], ["meet.goto.com", "app.goto.com", "gotomeeting.com"]),
        ("mattermost", "Mattermost", ["com.mattermost.rn"], ["com.mattermost.rn"], ["Mattermost.exe"],
         ["Mattermost.Desktop"], ["mattermost.com", "mattermost.cloud"]),
        ("rocketchat", "Rocket.Chat", ["chat.rocket.reactnative"], ["chat.rocket.android"], ["Rocket.Chat.exe"],
         ["chat.rocket"], ["rocket.chat", "cloud.rocket.chat"]),
        ("discord", "Discord", ["com.hammerandchisel.discord"], ["com.discord"], ["Discord.exe"],
         ["com.hnc.Discord"], ["discord.com", "discord.gg", "discordapp.com"]),
        ("whatsapp-business", "WhatsApp Business", ["net.whatsapp.WhatsAppSMB"], ["com.whatsapp.w4b"], ["WhatsApp.exe"],
         ["net.whatsapp.WhatsApp"], ["web.whatsapp.com", "business.whatsapp.com"]),
        ("skype", "Skype", ["com.skype.skype"], ["com.skype.raider"], ["Skype.exe"],
         ["com.skype.skype"], ["web.skype.com", "skype.com"]),
    ],
    "email": [
        ("gmail", "Gmail", ["com.google.Gmail"], ["com.google.android.gm"], [], [], ["mail.google.com"]),
        ("outlook", "Microsoft Outlook", ["com.microsoft.Office.Outlook"], ["com.microsoft.office.outlook"],
         ["outlook.exe", "olk.exe"], ["com.microsoft.Outlook"], ["outlook.office.com", "outlook.office365.com", "outlook.live.com"]),
        ("spark", "Spark Mail", ["com.readdle.smartemail"], ["com.readdle.spark"], ["Spark.exe"],
         ["com.readdle.SparkDesktop", "com.readdle.smartemail-Mac"], ["sparkmailapp.com", "app.sparkmailapp.com"]),
        ("superhuman", "Superhuman", ["com.superhuman.mail"], ["com.superhuman.mail"], ["Superhuman.exe"],
         ["com.superhuman.electron"], ["mail.superhuman.com", "superhuman.com"]),
        ("front", "Front", ["com.frontapp.mobile"], ["com.frontapp.mobile"], ["Front.exe"],
         ["com.frontapp.Front"], ["app.frontapp.com", "front.com"]),
        ("protonmail", "Proton Mail", ["ch.protonmail.protonmail"], ["ch.protonmail.android"], ["Proton Mail.exe"],
         ["ch.protonmail.desktop"], ["mail.proton.me", "proton.me"]),
        ("thunderbird", "Thunderbird", [], ["net.thunderbird.android"], ["thunderbird.exe"],
         ["org.mozilla.thunderbird"], []),
    ],
    "scheduling": [
        ("google-calendar", "Google Calendar", ["com.google.calendar"], ["com.google.android.calendar"], [], [],
         ["calendar.google.com"]),
        ("calendly", "Calendly", ["com.calendly.app"], ["com.calendly.app"], [], [], ["calendly.com"]),
        ("fantastical", "Fantastical", ["com.flexibits.fantastical2.iphone"], [], [],
         ["com.flexibits.fantastical2.mac"], []),
        ("cron", "Notion Calendar", ["com.cron.ios"], [], ["Notion Calendar.exe"],
         ["com.cron.electron"], ["calendar.notion.so", "cron.com"]),
        ("reclaim", "Reclaim.ai", [], [], [], [], ["app.reclaim.ai", "reclaim.ai"]),
    ],
    "productivity": [
        ("notion", "Notion", ["notion.id"], ["notion.id"], ["Notion.exe"], ["notion.id"], ["notion.so", "notion.com"]),
        ("asana", "Asana", ["com.asana.mobile"], ["com.asana.app"], ["Asana.exe"], ["com.electron.asana"],
         ["app.asana.com", "asana.com"]),
        ("trello", "Trello", ["com.fogcreek.trello"], ["com.trello"], ["Trello.exe"], ["com.atlassian.trello"],
         ["trello.com"]),
        ("jira", "Jira", ["com.atlassian.jira.core"], ["com.atlassian.android.jira.core"], [], [],
         ["atlassian.net", "jira.atlassian.com"]),
        ("confluence", "Confluence", ["com.atlassian.confluence"], ["com.atlassian.android.confluence.core"], [], [],
         ["atlassian.net", "confluence.atlassian.com"]),
        ("monday", "monday.com", ["com.monday.monday"], ["com.monday.monday"], [], [],
         ["monday.com"]),
        ("clickup", "ClickUp", ["com.clickup.ios"], ["co.mangotechnologies.clickup"], ["ClickUp.exe"],
         ["com.clickup.desktop-app"], ["app.clickup.com", "clickup.com"]),
        ("linear", "Linear", ["com.linear.ios"], ["app.linear"], ["Linear.exe"], ["com.linear"], ["linear.app"]),
        ("basecamp", "Basecamp", ["com.basecamp.bc3"], ["com.basecamp.bc3"], ["Basecamp 3.exe"],
         ["com.basecamp.bc3-mac"], ["basecamp.com", "3.basecamp.com"]),
        ("todoist", "Todoist", ["com.todoist.ios"], ["com.todoist"], ["Todoist.exe"], ["com.todoist.mac.Todoist"],
         ["todoist.com", "app.todoist.com"]),
        ("things3", "Things 3", ["com.culturedcode.ThingsiPhone"], [], [], ["com.culturedcode.ThingsMac"], []),
        ("omnifocus", "OmniFocus", ["com.omnigroup.OmniFocus3.iOS"], [], [],
         ["com.omnigroup.OmniFocus3", "com.omnigroup.OmniFocus4"], ["web.omnifocus.com"]),
        ("airtable", "Airtable", ["com.formagrid.airtable"], ["com.formagrid.airtable"], ["Airtable.exe"],
         ["com.FormaGrid.Airtable"], ["airtable.com"]),
        ("smartsheet", "Smartsheet", ["com.smartsheet.smartsheet"], ["com.smartsheet.android"], [], [],
         ["app.smartsheet.com", "smartsheet.com"]),
        ("evernote", "Evernote", ["com.evernote.iPhone.Evernote"], ["com.evernote"], ["Evernote.exe"],
         ["com.evernote.Evernote"], ["evernote.com", "www.evernote.com"]),
        ("onenote", "Microsoft OneNote", ["com.microsoft.onenote"], ["com.microsoft.office.onenote"], ["onenote.exe"],
         ["com.microsoft.onenote.mac"], ["onenote.com", "onenote.officeapps.live.com"]),
        ("obsidian", "Obsidian", ["md.obsidian"], ["md.obsidian"], ["Obsidian.exe"], ["md.obsidian"], []),
        ("coda", "Coda", ["io.coda.ios"], ["io.coda.android"], [], [], ["coda.io"]),
        ("wrike", "Wrike", ["com.wrike.Wrike"], ["com.wrike"], [], [], ["www.wrike.com", "wrike.com"]),
    ],
    "office": [
        ("ms-word", "Microsoft Word", ["com.microsoft.Office.Word"], ["com.microsoft.office.word"], ["winword.exe"],
         ["com.microsoft.Word"], ["word.office.com", "word-edit.officeapps.live.com"]),
        ("ms-excel", "Microsoft Excel", ["com.microsoft.Office.Excel"], ["com.microsoft.office.excel"], ["excel.exe"],
         ["com.microsoft.Excel"], ["excel.office.com", "excel.officeapps.live.com"]),
        ("ms-powerpoint", "Microsoft PowerPoint", ["com.microsoft.Office.Powerpoint"], ["com.microsoft.office.powerpoint"],
         ["powerpnt.exe"], ["com.microsoft.Powerpoint"], ["powerpoint.office.com", "powerpoint.officeapps.live.com"]),
        ("google-docs", "Google Docs", ["com.google.Docs"], ["com.google.android.apps.docs.editors.docs"], [], [],
         ["docs.google.com"]),
        ("google-sheets", "Google Sheets", ["com.google.Sheets"], ["com.google.android.apps.docs.editors.sheets"], [], [],
         ["docs.google.com", "sheets.google.com"]),
        ("google-slides", "Google Slides", ["com.google.Slides"], ["com.google.android.apps.docs.editors.slides"], [], [],
         ["docs.google.com", "slides.google.com"]),
        ("apple-iwork", "Apple iWork", ["com.apple.Pages", "com.apple.Numbers", "com.apple.Keynote"], [], [],
         ["com.apple.iWork.Pages", "com.apple.iWork.Numbers", "com.apple.iWork.Keynote"], ["icloud.com"]),
    ],
    "design": [
        ("figma", "Figma", ["com.figma.FigmaMirror"], ["com.figma.mirror"], ["Figma.exe", "figma_agent.exe"],
         ["com.figma.Desktop"], ["figma.com"]),
        ("miro", "Miro", ["com.realtimeboard.ios"], ["com.realtimeboard"], ["Miro.exe"], ["com.electron.realtimeboard"],
         ["miro.com"]),
        ("lucidchart", "Lucidchart", ["com.lucidsoftware.Lucidchart"], ["com.lucidchart.android.chart"], [], [],
         ["lucid.app", "lucidchart.com"]),
        ("canva", "Canva", ["com.canva.canvaeditor"], ["com.canva.editor"], ["Canva.exe"], ["com.canva.CanvaDesktop"],
         ["canva.com"]),
        ("adobe-photoshop", "Adobe Photoshop", ["com.adobe.ps.ipad"], ["com.adobe.psmobile"], ["Photoshop.exe"],
         ["com.adobe.Photoshop"], ["photoshop.adobe.com"]),
        ("adobe-illustrator", "Adobe Illustrator", ["com.adobe.illustrator"], [], ["Illustrator.exe"],
         ["com.adobe.illustrator"], ["illustrator.adobe.com"]),
        ("adobe-indesign", "Adobe InDesign", [], [], ["InDesign.exe"], ["com.adobe.InDesign"], ["indesign.adobe.com"]),
        ("adobe-acrobat", "Adobe Acrobat", ["com.adobe.Adobe-Reader"], ["com.adobe.reader"], ["Acrobat.exe", "AcroRd32.exe"],
         ["com.adobe.Acrobat.Pro", "com.adobe.Reader"], ["acrobat.adobe.com", "documentcloud.adobe.com"]),
        ("adobe-premiere", "Adobe Premiere Pro", ["com.adobe.premiererush.videoeditor"], ["com.adobe.premiererush.videoeditor"],
         ["Adobe Premiere Pro.exe"], ["com.adobe.PremierePro"], ["premiere.adobe.com"]),
        ("adobe-lightroom", "Adobe Lightroom", ["com.adobe.lrmobile"], ["com.adobe.lrmobile"], ["Lightroom.exe"],
         ["com.adobe.LightroomClassicCC7", "com.adobe.lightroomCC"], ["lightroom.adobe.com"]),
        ("sketch", "Sketch", ["com.bohemiancoding.SketchMirror"], [], [], ["com.bohemiancoding.sketch3"], ["sketch.com"]),
        ("affinity", "Affinity", ["com.seriflabs.affinityphoto2", "com.seriflabs.affinitydesigner2"], [],
         ["Photo.exe", "Designer.exe", "Publisher.exe"],
         ["com.seriflabs.affinityphoto2", "com.seriflabs.affinitydesigner2", "com.seriflabs.affinitypublisher2"], []),
        ("whimsical", "Whimsical", [], [], [], [], ["whimsical.com"]),
        ("pitch", "Pitch", ["io.pitch.ios"], [], ["Pitch.exe"], ["io.pitch.desktop"], ["pitch.com", "app.pitch.com"]),
    ],
    "video": [
        ("loom", "Loom", ["com.loom.ios"], ["com.loom.android"], ["Loom.exe"], ["com.loom.desktop"], ["loom.com"]),
        ("davinci-resolve", "DaVinci Resolve", ["com.blackmagic-design.DaVinciResolve.iPad"], [], ["Resolve.exe"],
         ["com.blackmagic-design.DaVinciResolve"], []),
        ("final-cut", "Final Cut Pro", ["com.apple.FinalCutApp"], [], [], ["com.apple.FinalCut"], []),
        ("obs-studio", "OBS Studio", [], [], ["obs64.exe"], ["com.obsproject.obs-studio"], []),
        ("descript", "Descript", [], [], ["Descript.exe"], ["com.descript.beachcube"], ["web.descript.com", "descript.com"]),
    ],
    "support": [
        ("zendesk", "Zendesk", ["com.zendesk.agent"], ["com.zendesk.android"], [], [], ["zendesk.com"]),
        ("intercom", "Intercom", ["io.intercom.app"], ["io.intercom.android"], [], [], ["app.intercom.com", "intercom.com"]),
        ("freshdesk", "Freshdesk", ["com.freshdesk.helpdesk"], ["com.freshdesk.helpdesk"], [], [],
         ["freshdesk.com", "freshworks.com"]),
        ("helpscout", "Help Scout", ["net.helpscout.beacon"], ["net.helpscout.android"], [], [],
         ["secure.helpscout.net", "helpscout.com"]),
        ("drift", "Drift", ["com.drift.ios"], ["com.drift.android"], [], [], ["app.drift.com", "drift.com"]),
        ("gainsight", "Gainsight", [], [], [], [], ["gainsightcloud.com", "gainsight.com"]),
    ],
    "developer": [
        ("github", "GitHub", ["com.github.stormbreaker.prod"], ["com.github.android"], ["GitHubDesktop.exe"],
         ["com.github.GitHubClient"], ["github.com", "gist.github.com"]),
        ("gitlab", "GitLab", [], [], [], [], ["gitlab.com"]),
        ("bitbucket", "Bitbucket", [], [], [], [], ["bitbucket.org"]),
        ("vscode", "Visual Studio Code", [], [], ["Code.exe"], ["com.microsoft.VSCode"], ["vscode.dev"]),
        ("jetbrains", "JetBrains IDEs", [], [],
         ["idea64.exe", "pycharm64.exe", "webstorm64.exe", "phpstorm64.exe", "goland64.exe", "rider64.exe",
          "clion64.exe", "datagrip64.exe", "rubymine64.exe", "rustrover64.exe"],
         ["com.jetbrains.intellij", "com.jetbrains.pycharm", "com.jetbrains.WebStorm", "com.jetbrains.PhpStorm",
          "com.jetbrains.goland", "com.jetbrains.rider", "com.jetbrains.CLion", "com.jetbrains.datagrip",
          "com.jetbrains.rubymine", "com.jetbrains.rustrover"], ["jetbrains.com", "jetbrains.space"]),
        ("xcode", "Xcode", [], [], [], ["com.apple.dt.Xcode"], []),
        ("android-studio", "Android Studio", [], [], ["studio64.exe"], ["com.google.android.studio"], []),
        ("postman", "Postman", [], [], ["Postman.exe"], ["com.postmanlabs.mac"], ["postman.com", "web.postman.co"]),
        ("insomnia", "Insomnia", [], [], ["Insomnia.exe"], ["com.insomnia.app"], []),
        ("docker", "Docker Desktop", [], [], ["Docker Desktop.exe"], ["com.docker.docker"], ["hub.docker.com", "docker.com"]),
        ("tableplus", "TablePlus", ["com.tinyapp.TablePlus-iOS"], [], ["TablePlus.exe"], ["com.tinyapp.TablePlus"], []),
        ("sentry", "Sentry", [], [], [], [], ["sentry.io"]),
        ("datadog", "Datadog", ["com.datadoghq.app"], ["com.datadog.app"], [], [],
         ["app.datadoghq.com", "app.datadoghq.eu", "datadoghq.com"]),
        ("pagerduty", "PagerDuty", ["com.pagerduty.PagerDuty"], ["com.pagerduty.android"], [], [], ["pagerduty.com"]),
        ("vercel", "Vercel", [], [], [], [], ["vercel.com"]),
        ("netlify", "Netlify", [], [], [], [], ["app.netlify.com", "netlify.com"]),
    ],
    "cloud": [
        ("aws-console", "AWS Management Console", ["com.amazon.aws.console.mobile"], ["com.amazon.aws.console.mobile"],
         [], [], ["console.aws.amazon.com", "signin.aws.amazon.com", "aws.amazon.com"]),
        ("gcp-console", "Google Cloud Console", ["com.google.CloudConsole"], ["com.google.android.apps.cloudconsole"],
         [], [], ["console.cloud.google.com", "cloud.google.com"]),
        ("azure-portal", "Azure Portal", ["com.microsoft.azureapp"], ["com.microsoft.azure"], [], [],
         ["portal.azure.com", "azure.microsoft.com"]),
        ("cloudflare", "Cloudflare Dashboard", [], [], [], [], ["dash.cloudflare.com", "cloudflare.com"]),
        ("digitalocean", "DigitalOcean", [], [], [], [], ["cloud.digitalocean.com", "digitalocean.com"]),
    ],
    "storage": [
        ("onedrive", "Microsoft OneDrive", ["com.microsoft.skydrive"], ["com.microsoft.skydrive"], ["OneDrive.exe"],
         ["com.microsoft.OneDrive"], ["onedrive.live.com", "onedrive.com"]),
        ("gdrive", "Google Drive", ["com.google.Drive"], ["com.google.android.apps.docs"], ["GoogleDriveFS.exe"],
         ["com.google.drivefs"], ["drive.google.com"]),
        ("dropbox", "Dropbox", ["com.getdropbox.Dropbox"], ["com.dropbox.android"], ["Dropbox.exe"],
         ["com.getdropbox.dropbox"], ["dropbox.com"]),
        ("box", "Box", ["net.box.BoxNet"], ["com.box.android"], ["Box.exe"], ["com.box.desktop"], ["app.box.com", "box.com"]),
        ("sharepoint", "Microsoft SharePoint", ["com.microsoft.sharepoint"], ["com.microsoft.sharepoint"], [], [],
         ["sharepoint.com"]),
    ],
    "crm": [
        ("salesforce", "Salesforce", ["com.salesforce.chatter"], ["com.salesforce.chatter"], [], [],
         ["salesforce.com", "lightning.force.com", "my.salesforce.com"]),
        ("hubspot", "HubSpot", ["com.hubspot.CRMMobile"], ["com.hubspot.android"], [], [], ["app.hubspot.com", "hubspot.com"]),
        ("pipedrive", "Pipedrive", ["com.pipedrive.ios"], ["com.pipedrive"], [], [], ["pipedrive.com"]),
        ("zoho-crm", "Zoho CRM", ["com.zoho.crm"], ["com.zoho.crm"], [], [], ["crm.zoho.com", "crm.zoho.eu"]),
        ("apollo", "Apollo.io", [], [], [], [], ["app.apollo.io", "apollo.io"]),
        ("outreach", "Outreach", ["io.outreach.mobile"], ["io.outreach.mobile"], [], [], ["app.outreach.io", "outreach.io"]),
        ("salesloft", "Salesloft", [], [], [], [], ["app.salesloft.com", "salesloft.com"]),
        ("gong", "Gong", ["io.gong.mobile"], ["io.gong.mobile"], [], [], ["app.gong.io", "gong.io"]),
        ("linkedin-sales-navigator", "LinkedIn Sales Navigator", ["com.linkedin.SalesNavigator"],
         ["com.linkedin.android.salesnavigator"], [], [], ["linkedin.com"]),
        ("zoominfo", "ZoomInfo", [], [], [], [], ["app.zoominfo.com", "zoominfo.com"]),
    ],
    "marketing": [
        ("mailchimp", "Mailchimp", ["com.mailchimp.mailchimp"], ["com.mailchimp.mailchimp"], [], [],
         ["mailchimp.com", "login.mailchimp.com"]),
        ("activecampaign", "ActiveCampaign", ["com.activecampaign.mobile"], ["com.activecampaign.androidcrm"], [], [],
         ["activehosted.com", "activecampaign.com"]),
        ("klaviyo", "Klaviyo", ["com.klaviyo.mobile"], ["com.klaviyo.mobile"], [], [], ["klaviyo.com"]),
        ("sendgrid", "SendGrid", [], [], [], [], ["app.sendgrid.com", "sendgrid.com"]),
        ("hootsuite", "Hootsuite", ["com.hootsuite.hootsuite"], ["com.hootsuite.droid.full"], [], [], ["hootsuite.com"]),
        ("buffer", "Buffer", ["com.bufferapp.buffer"], ["org.buffer.android"], [], [], ["buffer.com", "publish.buffer.com"]),
        ("semrush", "Semrush", [], [], [], [], ["semrush.com"]),
        ("ahrefs", "Ahrefs", [], [], [], [], ["ahrefs.com", "app.ahrefs.com"]),
    ],
    "analytics": [
        ("google-analytics", "Google Analytics", ["com.google.analytics"], ["com.google.android.apps.giant"], [], [],
         ["analytics.google.com"]),
        ("mixpanel", "Mixpanel", [], [], [], [], ["mixpanel.com"]),
        ("amplitude", "Amplitude", [], [], [], [], ["app.amplitude.com", "amplitude.com"]),
        ("hotjar", "Hotjar", [], [], [], [], ["insights.hotjar.com", "hotjar.com"]),
        ("tableau", "Tableau", ["com.tableausoftware.tableaumobile"], ["com.tableau.tableau"], ["tableau.exe"],
         ["com.tableausoftware.tableaudesktop"], ["online.tableau.com", "tableau.com"]),
        ("powerbi", "Microsoft Power BI", ["com.microsoft.powerbimobile"], ["com.microsoft.powerbim"], ["PBIDesktop.exe"], [],
         ["app.powerbi.com", "powerbi.com"]),
        ("looker", "Looker", [], [], [], [], ["looker.com", "lookerstudio.google.com"]),
    ],
    "finance": [
        ("quickbooks", "QuickBooks", ["com.intuit.qbo"], ["com.intuit.quickbooks"], ["QBW.exe", "QBW32.exe"], [],
         ["qbo.intuit.com", "quickbooks.intuit.com"]),
        ("xero", "Xero", ["com.xero.touch"], ["com.xero.touch"], [], [], ["go.xero.com", "xero.com"]),
        ("stripe", "Stripe Dashboard", ["com.stripe.dashboard"], ["com.stripe.android.dashboard"], [], [],
         ["dashboard.stripe.com", "stripe.com"]),
        ("freshbooks", "FreshBooks", ["com.freshbooks.iphone"], ["com.freshbooks.andromeda"], [], [],
         ["my.freshbooks.com", "freshbooks.com"]),
        ("netsuite", "NetSuite", ["com.netsuite.NetSuite"], ["com.netsuite.android"], [], [], ["netsuite.com"]),
        ("bill", "BILL", ["com.bill.billcom"], ["com.bill.billcom"], [], [], ["app.bill.com", "bill.com"]),
        ("ramp", "Ramp", ["com.ramp.ramp"], ["com.ramp.android"], [], [], ["app.ramp.com", "ramp.com"]),
        ("brex", "Brex", ["com.brex.mobile"], ["com.brex.mobile"], [], [], ["dashboard.brex.com", "brex.com"]),
        ("mercury", "Mercury", ["com.mercury.mobile"], ["com.mercury.mobile"], [], [], ["app.mercury.com", "mercury.com"]),
        ("expensify", "Expensify", ["com.expensify.expensifylite"], ["com.expensify.chat"], [], [],
         ["new.expensify.com", "expensify.com"]),
        ("concur", "SAP Concur", ["com.concur.concurmobile"], ["com.concur.breeze"], [], [],
         ["concursolutions.com", "concur.com"]),
    ],
    "hr": [
        ("workday", "Workday", ["com.workday.workdayapp"], ["com.workday.workdroidapp"], [], [],
         ["myworkday.com", "workday.com"]),
        ("bamboohr", "BambooHR", ["com.bamboohr.mobile"], ["com.bamboohr.bamboodroid"], [], [], ["bamboohr.com"]),
        ("gusto", "Gusto", ["com.gusto.Gusto"], ["com.gusto.mobile"], [], [], ["app.gusto.com", "gusto.com"]),
        ("rippling", "Rippling", ["com.rippling.rippling"], ["com.rippling.rippling"], [], [],
         ["app.rippling.com", "rippling.com"]),
        ("deel", "Deel", ["com.letsdeel.app"], ["com.letsdeel.app"], [], [], ["app.deel.com", "deel.com"]),
        ("adp", "ADP", ["com.adp.mobile.ADPMobile"], ["com.adpmobile.android"], [], [],
         ["my.adp.com", "workforcenow.adp.com", "adp.com"]),
        ("lattice", "Lattice", ["com.lattice.mobile"], ["com.lattice.mobile"], [], [], ["latticehq.com", "lattice.com"]),
        ("greenhouse", "Greenhouse", [], [], [], [], ["app.greenhouse.io", "greenhouse.io"]),
        ("carta", "Carta", ["com.esharesinc.carta"], ["com.esharesinc.carta"], [], [], ["app.carta.com", "carta.com"]),
    ],
    "legal": [
        ("docusign", "DocuSign", ["com.docusign.ink"], ["com.docusign.ink"], [], [],
         ["app.docusign.com", "docusign.net", "docusign.com"]),
        ("pandadoc", "PandaDoc", ["com.pandadoc.app"], ["com.pandadoc.app"], [], [], ["app.pandadoc.com", "pandadoc.com"]),
        ("hellosign", "Dropbox Sign", [], [], [], [], ["app.hellosign.com", "hellosign.com", "sign.dropbox.com"]),
        ("adobe-sign", "Adobe Acrobat Sign", ["com.adobe.echosign"], ["com.echosign.android"], [], [],
         ["secure.adobesign.com", "echosign.com"]),
    ],
    "ecommerce": [
        ("shopify", "Shopify", ["com.jadedpixel.shopify"], ["com.shopify.mobile"], [], [],
         ["admin.shopify.com", "myshopify.com", "shopify.com"]),
        ("square", "Square", ["com.squareup.square"], ["com.squareup"], [], [], ["squareup.com", "app.squareup.com"]),
        ("woocommerce", "WooCommerce", ["com.automattic.woocommerce"], ["com.woocommerce.android"], [], [],
         ["woocommerce.com"]),
    ],
    "security": [
        ("1password", "1Password", ["com.1password.1password"], ["com.onepassword.android"], ["1Password.exe"],
         ["com.1password.1password"], ["1password.com", "my.1password.com"]),
        ("bitwarden", "Bitwarden", ["com.8bit.bitwarden"], ["com.x8bit.bitwarden"], ["Bitwarden.exe"],
         ["com.bitwarden.desktop"], ["vault.bitwarden.com", "bitwarden.com"]),
        ("lastpass", "LastPass", ["com.lastpass.ilastpass"], ["com.lastpass.lpandroid"], [], ["com.lastpass.lastpassmacdesktop"],
         ["lastpass.com"]),
        ("okta", "Okta Verify", ["com.okta.mobile"], ["com.okta.android.auth"], ["OktaVerify.exe"], ["com.okta.mobile"],
         ["okta.com", "oktapreview.com"]),
        ("duo", "Duo Mobile", ["com.duosecurity.DuoMobile"], ["com.duosecurity.duomobile"], ["DuoDesktop.exe"], [],
         ["duosecurity.com", "duo.com"]),
        ("ms-authenticator", "Microsoft Authenticator", ["com.microsoft.azureauthenticator"],
         ["com.azure.authenticator"], [], [], []),
        ("google-authenticator", "Google Authenticator", ["com.google.Authenticator"],
         ["com.google.android.apps.authenticator2"], [], [], []),
    ],
    "network": [
        ("tailscale", "Tailscale", ["io.tailscale.ipn.ios"], ["com.tailscale.ipn"], ["tailscale-ipn.exe", "tailscaled.exe"],
         ["io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"], ["login.tailscale.com"]),
        ("cisco-anyconnect", "Cisco Secure Client", ["com.cisco.anyconnect"], ["com.cisco.anyconnect.vpn.android.avf"],
         ["vpnui.exe", "vpnagent.exe", "csc_ui.exe"], ["com.cisco.secureclient.gui", "com.cisco.anyconnect.gui"], []),
        ("globalprotect", "GlobalProtect", ["com.paloaltonetworks.globalprotect"], ["com.paloaltonetworks.globalprotect"],
         ["PanGPA.exe", "PanGPS.exe"], ["com.paloaltonetworks.GlobalProtect.client"], []),
    ],
    "forms": [
        ("typeform", "Typeform", [], [], [], [], ["admin.typeform.com", "typeform.com"]),
        ("surveymonkey", "SurveyMonkey", ["com.surveymonkey.surveymonkey"], ["com.surveymonkey"], [], [],
         ["surveymonkey.com"]),
        ("jotform", "Jotform", ["com.jotform.jotform"], ["com.jotform.v2"], [], [], ["jotform.com"]),
    ],
    "ai": [
        ("chatgpt", "ChatGPT", ["com.openai.chat"], ["com.openai.chatgpt"], ["ChatGPT.exe"], ["com.openai.chat"],
         ["chatgpt.com", "chat.openai.com"]),
        ("claude", "Claude", ["com.anthropic.claude"], ["com.anthropic.claude"], ["Claude.exe"],
         ["com.anthropic.claudefordesktop"], ["claude.ai"]),
        ("gemini", "Google Gemini", ["com.google.gemini"], ["com.google.android.apps.bard"], [], [], ["gemini.google.com"]),
        ("copilot", "Microsoft Copilot", ["com.microsoft.copilot"], ["com.microsoft.copilot"], ["Copilot.exe"],
         ["com.microsoft.copilot-mac"], ["copilot.microsoft.com"]),
        ("perplexity", "Perplexity", ["ai.perplexity.app"], ["ai.perplexity.app.android"], [], ["ai.perplexity.mac"],
         ["perplexity.ai"]),
        ("deepseek", "DeepSeek", ["com.deepseek.chat"], ["com.deepseek.chat"], [], [], ["chat.deepseek.com"]),
        ("grok", "Grok", ["ai.x.grok"], ["ai.x.grok"], [], [], ["grok.com"]),
        ("mistral", "Mistral Le Chat", ["ai.mistral.chat"], ["ai.mistral.chat"], [], [], ["chat.mistral.ai"]),
        ("meta-ai", "Meta AI", ["com.facebook.stella"], ["com.facebook.stella"], [], [], ["meta.ai"]),
        ("bing-chat", "Bing Chat", ["com.microsoft.bing"], ["com.microsoft.bing"], [], [], ["bing.com"]),
    ],
}


def app_object(category, row):
    app_id, name, ios, android, windows, macos, web = row
    obj = {"id": app_id, "name": name, "category": category}
    if category == "ai":
        obj["aiTool"] = True
    obj["platforms"] = {
        "ios": {"bundleIds": ios},
        "android": {"packages": android},
        "windows": {"exes": windows},
        "macos": {"bundleIds": macos},
        "web": {"domains": web},
    }
    return obj


def main():
    apps = [app_object(cat, row) for cat, rows in CATALOGUE.items() for row in rows]
    # Two lines per app (its names, its platforms) keep the file small and its diffs readable.
    def app_text(a):
        head = json.dumps({k: v for k, v in a.items() if k != "platforms"}, ensure_ascii=False)[1:-1]
        return ("    {\n      " + head + ",\n      \"platforms\": " +
                json.dumps(a["platforms"], ensure_ascii=False) + "\n    }")
    lines = ",\n".join(app_text(a) for a in apps)
    # One line per list.
    block = ",\n".join("    " + json.dumps(k) + ": " + json.dumps(v) for k, v in BLOCK_LISTS.items())
    text = ('{\n  "version": ' + json.dumps(VERSION) + ',\n  "description": ' + json.dumps(DESCRIPTION) +
            ',\n  "apps": [\n' + lines + '\n  ],\n  "blockLists": {\n' + block + '\n  }\n}\n')
    out = pathlib.Path(__file__).resolve().parents[2] / "src" / "resources" / "known-apps.json"
    out.write_text(text, encoding="utf-8")
    win = [a for a in apps if a["platforms"]["windows"]["exes"]]
    print(f"{out}: {len(text.encode())} bytes, {len(apps)} apps, {len(win)} with exes, "
          f"{sum(len(a['platforms']['windows']['exes']) for a in apps)} exes, "
          f"{sum(1 for a in apps if a['platforms']['macos']['bundleIds'])} macos, "
          f"{sum(1 for a in apps if a['platforms']['web']['domains'])} web")


if __name__ == "__main__":
    main()
