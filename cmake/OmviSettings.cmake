# Build settings: service addresses, keys and identifiers. Each can be set at
# configure time (-DOMVI_...=...) and most are overridable at run time through
# the environment variables the program documents.
set(OMVI_APP_IDENTIFIER "com.ulmar.omvi" CACHE STRING "Application identifier")
set(OMVI_PRODUCT_NAME "Omvi" CACHE STRING "Product name")
set(OMVI_TRANSLATION_URL "https://api.ulmar.ai" CACHE STRING "Default translation service base URL")
set(OMVI_WEB_URL "https://omvi.app" CACHE STRING "Default web account base URL")
set(OMVI_ANALYTICS_URL "" CACHE STRING "Analytics service base URL (empty: analytics off)")
set(OMVI_ANALYTICS_KEY "" CACHE STRING "Analytics project key")
set(OMVI_UPDATE_ENDPOINT "" CACHE STRING "Update manifest URL template (empty: no updates)")
set(OMVI_UPDATE_PUBKEY "" CACHE STRING "minisign public key of update packages")
set(OMVI_VIDEO_HOME_URL "https://www.youtube.com/" CACHE STRING "The video site's home page that the end of the intro opens (https)")
